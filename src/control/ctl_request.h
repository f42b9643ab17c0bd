// The 384-byte control request written into /dev/initctl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr int32_t CTL_MAGIC = 0x03091969;
constexpr int32_t CTL_SET_LEVEL = 1;
constexpr int32_t CTL_POWER_FAIL = 2;
constexpr int32_t CTL_POWER_FAIL_NOW = 3;
constexpr int32_t CTL_POWER_OK = 4;
constexpr int32_t CTL_SET_ENV = 6;
constexpr int32_t CTL_SET_CONSOLE = 12345;

constexpr size_t CTL_PAYLOAD_SIZE = 368;
constexpr size_t CTL_CONSOLE_OFFSET = 240; // within the payload

struct ctl_request {
    int32_t magic;
    int32_t cmd;
    int32_t level;
    int32_t sleep_time;
    char payload[CTL_PAYLOAD_SIZE];
};

static_assert(sizeof(ctl_request) == 384);
static_assert(offsetof(ctl_request, magic) == 0);
static_assert(offsetof(ctl_request, cmd) == 4);
static_assert(offsetof(ctl_request, level) == 8);
static_assert(offsetof(ctl_request, sleep_time) == 12);
static_assert(offsetof(ctl_request, payload) == 16);

// A console path occupies the last 128 bytes of the record and needs no NUL of its own.
constexpr size_t CTL_CONSOLE_PATH_MAX = CTL_PAYLOAD_SIZE - CTL_CONSOLE_OFFSET;

// The n bytes read from the FIFO as a request: false (out untouched) when fewer than a whole
// record arrived or the magic is wrong.
bool decode_ctl_request(const void *buf, ssize_t n, ctl_request *out);

// The console path of a CTL_SET_CONSOLE request, NUL-terminated in out; "" removes the override.
void console_request_path(const ctl_request *req, char out[CTL_CONSOLE_PATH_MAX + 1]);
