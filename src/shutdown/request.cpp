#include <cstring>

#include "shutdown/commands.h"

void end_requests(end_kind kind, int32_t kill_delay, ctl_request *env, ctl_request *level) {
    memset(env, 0, sizeof *env);
    env->magic = CTL_MAGIC;
    env->cmd = CTL_SET_ENV;
    // A name without "=" removes the variable: a reboot leaves no stale answer behind.
    const char *text = kind == end_kind::halt       ? "INIT_HALT=HALT"
                       : kind == end_kind::poweroff ? "INIT_HALT=POWEROFF"
                                                    : "INIT_HALT";
    // The payload is zero beyond the text: its NUL and the empty text that ends the list.
    memcpy(env->payload, text, strlen(text));

    memset(level, 0, sizeof *level);
    level->magic = CTL_MAGIC;
    level->cmd = CTL_SET_LEVEL;
    level->level = kind == end_kind::reboot ? '6' : '0';
    level->sleep_time = kill_delay;
}
