// The state stream handed to a re-executed image.
#pragma once

#include <cstdint>
#include <cstdio>

void write_state(int fd);
int read_state(int fd);
int read_tag(FILE *stream);
int skip_line(FILE *stream);
int read_field(char *buffer, int size, FILE *stream);

// The same on streams, for tests.
void write_state_stream(FILE *stream);
int read_state_stream(FILE *stream);

// Tag codes returned by read_tag; 0 is a tag not in the table, -1 a stream cut short.
constexpr int TAG_VER = 1;
constexpr int TAG_END = 2;
constexpr int TAG_REC = 3;
constexpr int TAG_EOR = 4;
constexpr int TAG_LEV = 5;
constexpr int TAG_FL = 6;
constexpr int TAG_AC = 7;
constexpr int TAG_CMD = 8;
constexpr int TAG_PID = 9;
constexpr int TAG_EXS = 10;
constexpr int TAG_RL = -2;
constexpr int TAG_TL = -3;
constexpr int TAG_PL = -4;
constexpr int TAG_SI = -5;
constexpr int TAG_WR = -6;
constexpr int TAG_WU = -7;
constexpr int TAG_ST = -8;
constexpr int TAG_DB = -9;
// A utmp/wtmp record still waiting for another writer's lock; an older reader skips it.
constexpr int TAG_AQ = -10;
// A log message still waiting for the system log, and the count of those lost to a full queue.
constexpr int TAG_LQ = -11;
constexpr int TAG_LL = -12;
// A kernel word whose effect lasts beyond the boot ("quiet"); an older reader skips it.
constexpr int TAG_QB = -13;

struct state_tag {
    const char *tag; // exactly three characters
    int code;
};
constexpr int STATE_TAG_COUNT = 22;
extern const state_tag state_tag_table[STATE_TAG_COUNT];

// The flags that travel in the stream, in the order they are written.
struct flag_name {
    const char *name;
    uint32_t bit;
};
constexpr int FLAG_NAME_COUNT = 4;
extern const flag_name flag_name_table[FLAG_NAME_COUNT];

// Names this build on the VER line; the reader ignores it.
extern const char state_build_id[];
