#include "log/log.h"

#include <cstdarg>
#include <cstdio>

#include "console/console.h"

void log_event(int dest, const char *fmt, ...) {
    char text[LOG_TEXT_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);

    if (dest & LOG_SYSLOG) {
        // No handler may run while the log is open: a nested message would reuse the connection.
        sigset_t all, old;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
        openlog("init", 0, LOG_DAEMON);
        syslog(LOG_INFO, "%s", text);
        closelog();
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
    if (dest & LOG_CONSOLE) {
        console_write("\rINIT: ");
        console_write(text);
        console_write("\r\n");
    }
}
