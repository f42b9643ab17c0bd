#include "table/default_level.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "console/away_text.h"
#include "console/console.h"
#include "log/log.h"
#include "log/wait.h"
#include "table/ascii.h"
#include "table/levels.h"

static const char prompt_text[] = "\nEnter runlevel: ";
constexpr size_t REPLY_SIZE = 8;

int32_t dead_console_pause = DEAD_CONSOLE_PAUSE;
bool console_found_dead = false;

bool is_default_level(int c) { return c != 0 && strchr(DEFAULT_LEVELS, c) != nullptr; }

int highest_level_char(const char *levels) {
    int best = -1;
    for (const char *p = levels; *p; p++) {
        int c = static_cast<signed char>(*p);
        if (c > best) best = c;
    }
    return best;
}

int initdefault_char(const proc_entry *entries) {
    const proc_entry *e = entries;
    while (e && e->action != ACT_INITDEFAULT) e = e->next;
    if (!e) return 0;
    int c = highest_level_char(e->levels);
    return c < 0 ? 0 : ascii_upper(c);
}

int judge_reply(const char *reply, ssize_t n) {
    if (n < 2 || reply[0] == '\0') return 0;
    if (reply[1] != '\r' && reply[1] != '\n') return 0;
    return ascii_upper(static_cast<unsigned char>(reply[0]));
}

int pick_default_level() {
    int c = initdefault_char(active_entries);
    if (c == 0) return prompt_for_level();
    if (is_default_level(c)) return c;
    log_event(LOG_CONSOLE | LOG_SYSLOG, "Initdefault level '%c' is invalid", c);
    return prompt_for_level();
}

// The console delivered nothing DEAD_CONSOLE_READS times in a row: single-user mode, as for a
// console that does not open. Said once; a repeat waits first instead of spinning.
AWAY_TEXT static int give_up_on_console() {
    if (console_found_dead) {
        wait_plan pause;
        pause.limit_ns = static_cast<int64_t>(dead_console_pause) * 1000000000;
        (void)wait_for(pause);
    } else {
        log_event(LOG_CONSOLE | LOG_SYSLOG, "console gives no input: going single user");
        console_found_dead = true;
    }
    return 'S';
}

// One reply: waits without a time limit until the console has input, or an end or an error to
// report; -1 also when no wait can be made. Signals do not end the wait: nothing acts on them
// before the answer is there.
AWAY_TEXT static ssize_t read_reply(int fd, char *reply, size_t size) {
    for (;;) {
        wait_plan input;
        input.fd = fd;
        if (wait_for(input) != wait_end::readable) return -1;
        ssize_t n = read(fd, reply, size);
        // Another reader of the console took the line first: wait for the next.
        if (n >= 0 || errno != EAGAIN) return n;
    }
}

AWAY_TEXT int prompt_for_level() {
    reset_console_logged();
    // Non-blocking: the prompt's text must not hold process 1 on a line that does not drain;
    // only the wait for the answer, which is the point of the prompt, has no bound.
    int fd = open_console(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 'S';
    int answer = 0;
    int empty_reads = 0;
    while (!is_default_level(answer)) {
        // Given up when the line takes no text for that long: the answer is read all the same,
        // and a key typed on a line stopped by XOFF starts its output again.
        (void)console_write_within(fd, prompt_text, sizeof prompt_text - 1, PROMPT_WRITE_LIMIT_MS);
        char reply[REPLY_SIZE];
        ssize_t n = read_reply(fd, reply, sizeof reply);
        if (n > 0) {
            empty_reads = 0;
            console_found_dead = false;
            answer = judge_reply(reply, n);
            continue;
        }
        if (++empty_reads >= DEAD_CONSOLE_READS) {
            close(fd);
            return give_up_on_console();
        }
    }
    close(fd);
    return answer;
}
