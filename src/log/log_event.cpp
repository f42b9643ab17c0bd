#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "console/console.h"
#include "log/log.h"

void log_event(int dest, const char *fmt, ...) {
    char text[LOG_TEXT_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);

    // Framed here and queued rather than waited for: a log reader that stops reading must not stop
    // process 1 (the C library's writer would wait in send until it reads again).
    log_time at{};
    if (dest & LOG_SYSLOG) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        if (localtime_r(&now.tv_sec, &local))
            at = {local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
        submit_to_syslog(&at, text);
    }
    send_message(dest & LOG_CONSOLE, &at, text);
}

void reset_console_logged() {
    if (!reset_console()) log_event(LOG_CONSOLE | LOG_SYSLOG, "can't open %s", console_path);
}
