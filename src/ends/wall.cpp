#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <utmp.h>

#include "ends/ends_io.h"

// Lines already written to in this round: one user with several records gets one copy.
constexpr int MAX_LINES = 64;

static char sender_tty[64] = "somewhere";

void note_sender_tty() {
    const char *tty = ttyname(0);
    if (tty == nullptr) return;
    if (strncmp(tty, "/dev/", 5) == 0) tty += 5;
    snprintf(sender_tty, sizeof sender_tty, "%s", tty);
}

void warn_users(const char *line, const char *message) {
    char host[64] = "localhost";
    (void)gethostname(host, sizeof host - 1);
    char from[96];
    snprintf(from, sizeof from, "root@%s", host);
    const char *tty = sender_tty;
    char date[64];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &local);
    char text[1024];
    size_t len = broadcast_text(text, sizeof text, from, tty, date, line, message);

    char seen[MAX_LINES][UT_LINESIZE + 1];
    int seen_count = 0;
    if (utmpname(ends_utmp) != 0) return;
    setutent();
    while (utmp *ut = getutent()) {
        if (ut->ut_type != USER_PROCESS || ut->ut_line[0] == '\0') continue;
        char name[UT_LINESIZE + 1];
        memcpy(name, ut->ut_line, UT_LINESIZE);
        name[UT_LINESIZE] = '\0';
        // A line is a name under /dev, never a way out of it.
        if (strstr(name, "..") != nullptr) continue;
        bool done = false;
        for (int i = 0; i < seen_count && !done; ++i) done = strcmp(seen[i], name) == 0;
        if (done) continue;
        if (seen_count < MAX_LINES) memcpy(seen[seen_count++], name, sizeof name);
        char path[32 + UT_LINESIZE];
        snprintf(path, sizeof path, "/dev/%s", name);
        // Non-blocking: a terminal that does not take output must not hold the shutdown up.
        int fd = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (isatty(fd)) (void)!write(fd, text, len);
        close(fd);
    }
    endutent();
}
