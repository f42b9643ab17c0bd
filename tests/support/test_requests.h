// Control records as the tests write them: the unit tests decode them, the system tests send them.
#pragma once

#include <cstdint>
#include <cstring>

#include "control/ctl_request.h"

// A control record with the magic and the given fields, the rest zero.
inline ctl_request make_request(int32_t cmd, int32_t level = 0, int32_t sleep_time = 0) {
    ctl_request r;
    memset(&r, 0, sizeof r);
    r.magic = CTL_MAGIC;
    r.cmd = cmd;
    r.level = level;
    r.sleep_time = sleep_time;
    return r;
}
