#include "table/default_level.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "console/console.h"
#include "log/log.h"
#include "table/table.h"

static const char valid_levels[] = "0123456789S";
static const char prompt_text[] = "\nEnter runlevel: ";
constexpr size_t reply_size = 8;

// A console that delivers nothing this many times in a row (end of input or an error) is taken
// as dead: the null device would otherwise keep the prompt spinning for ever.
constexpr int dead_console_reads = 5;

static bool is_valid_level(int c) { return c != 0 && strchr(valid_levels, c) != nullptr; }

static int upper_case(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

int highest_level_char(const char *levels) {
    int best = -1;
    for (const char *p = levels; *p; p++) {
        int c = static_cast<signed char>(*p);
        if (c > best) best = c;
    }
    return best;
}

int judge_reply(const char *reply, ssize_t n) {
    if (n < 2 || reply[0] == '\0') return 0;
    if (reply[1] != '\r' && reply[1] != '\n') return 0;
    return upper_case(static_cast<unsigned char>(reply[0]));
}

int pick_default_level() {
    const proc_entry *entry = active_entries;
    while (entry && entry->action != ACT_INITDEFAULT) entry = entry->next;
    if (!entry) return prompt_for_level();
    int c = highest_level_char(entry->levels);
    if (c < 0) return prompt_for_level();
    c = upper_case(c);
    if (is_valid_level(c)) return c;
    log_event(LOG_CONSOLE | LOG_SYSLOG, "Initdefault level '%c' is invalid", c);
    return prompt_for_level();
}

// Reported once until the console delivers a byte again, so that a boot stuck on a dead console
// does not flood the log.
static bool dead_console_reported = false;

int prompt_for_level() {
    reset_console();
    int fd = open_console(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 'S';
    int answer = 0;
    int empty_reads = 0;
    while (!is_valid_level(answer)) {
        (void)!write(fd, prompt_text, sizeof prompt_text - 1);
        char reply[reply_size];
        ssize_t n = read(fd, reply, sizeof reply);
        if (n > 0) {
            empty_reads = 0;
            dead_console_reported = false;
            answer = judge_reply(reply, n);
            continue;
        }
        // A signal cutting the read short says nothing about the console.
        if (n < 0 && errno == EINTR) continue;
        if (++empty_reads >= dead_console_reads) {
            close(fd);
            if (!dead_console_reported)
                log_event(LOG_CONSOLE | LOG_SYSLOG, "console gives no input: going single user");
            dead_console_reported = true;
            return 'S';
        }
    }
    close(fd);
    return answer;
}
