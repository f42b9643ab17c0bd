#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "console/away_text.h"
#include "control/client.h"
#include "table/levels.h"
#include "table/table.h"

// The request field is 32 bits: a value beyond it is clamped, as a 32-bit strtol would, rather
// than cut to its low bits (4294967301 must not become 5).
AWAY_TEXT static int32_t delay_seconds(const char *text) {
    long long value = strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

AWAY_TEXT client_args build_client_request(int argc, char **argv, ctl_request *out, int32_t *delay) {
    ctl_request req;
    memset(&req, 0, sizeof req);
    req.magic = CTL_MAGIC;
    int32_t seconds = kill_delay;
    size_t used = 0;
    bool env_request = false;

    optind = 0; // a full restart of getopt, so repeated calls parse from the first word again
    int opt;
    while ((opt = getopt(argc, argv, "t:e:")) != -1) {
        if (opt == 't') {
            seconds = delay_seconds(optarg);
        } else if (opt == 'e') {
            size_t n = strlen(optarg);
            // Room for this text, its NUL and the empty text that ends the list.
            if (used + n + 2 > CTL_PAYLOAD_SIZE) return client_args::too_large;
            memcpy(req.payload + used, optarg, n + 1);
            used += n + 1;
            env_request = true;
        } else {
            return client_args::usage;
        }
    }

    if (env_request) {
        req.payload[used] = '\0';
        if (optind < argc) return client_args::usage;
        req.cmd = CTL_SET_ENV;
    } else {
        if (argc - optind != 1) return client_args::usage;
        const char *word = argv[optind];
        if (word[0] == '\0' || word[1] != '\0' || strchr(CLIENT_REQUESTS, word[0]) == nullptr)
            return client_args::usage;
        req.cmd = CTL_SET_LEVEL;
        req.level = word[0];
        req.sleep_time = seconds;
    }
    *out = req;
    *delay = seconds;
    return client_args::ok;
}
