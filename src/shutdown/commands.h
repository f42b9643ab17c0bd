// The commands that end the system: halt, poweroff, reboot and shutdown, one program under four
// names. Everything here is pure (the library shutdowncore); the parts that touch the system are
// declared in commands_io.h, and the two flows are halt.cpp and shutdown.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "control/ctl_request.h"

// The end a level-0 or level-6 script is asked for, as INIT_HALT tells it.
enum class end_kind { halt, poweroff, reboot };

// The word the program was started as ("halt", "/sbin/poweroff", ...): which end it makes, and
// whether it is shutdown. False for a name that is none of the four.
bool end_from_name(const char *argv0, end_kind *kind, bool *is_shutdown);

enum class args_result { ok, usage, help };

struct halt_options {
    end_kind kind = end_kind::halt;
    bool force = false;     // -f: the record, sync and reboot(2) at once
    bool wtmp_only = false; // -w: only the record
    bool no_wtmp = false;   // -d: no record
    bool no_sync = false;   // -n: no sync before reboot(2)
};

// halt [-p] [-f] [-w] [-d] [-n], poweroff and reboot the same (-p only turns halt into poweroff).
// *out is written only on ok.
args_result parse_halt_args(end_kind kind, int argc, char **argv, halt_options *out);

constexpr size_t SHUTDOWN_MESSAGE_MAX = 200;
// Seconds between TERM and KILL in the switch-over to level 0 or 6, as for "init 0".
constexpr int32_t DEFAULT_KILL_DELAY = 5;

struct shutdown_options {
    end_kind kind = end_kind::poweroff;
    bool warn_only = false;                      // -k
    bool cancel = false;                         // -c
    int32_t kill_delay = DEFAULT_KILL_DELAY;     // -t SECONDS: TERM to KILL in the table switch-over
    const char *when = "+1";                     // TIME, as typed
    char message[SHUTDOWN_MESSAGE_MAX + 1] = {}; // the remaining words, joined by blanks
};

// shutdown [-h|-H|-P|-r] [-k] [-t SECONDS] TIME [MESSAGE...] and shutdown -c [MESSAGE...].
args_result parse_shutdown_args(int argc, char **argv, shutdown_options *out);

// TIME as typed: a delay ("now", "+MINUTES", "MINUTES") or a time of day ("HH:MM", local).
struct when_spec {
    bool clock_time = false; // HH:MM: hour and minute; otherwise seconds
    long seconds = 0;
    int hour = 0, minute = 0;
};
// False (out untouched) when the text is none of these.
bool parse_when(const char *text, when_spec *out);

// The next moment at which the local clock shows hour:minute: today, or tomorrow when that has
// passed; now itself during that very minute. Found with mktime, so a change to or from daylight
// saving time in between is counted; a time the clock skips that day is read with the offset
// before the skip (02:30 on the spring day is 03:30).
time_t next_clock_time(time_t now, int hour, int minute);

// Seconds before the time at which the next warning after one at `remaining` is due: every hour
// above an hour, then 60, 30, 15, 10, 5, 4, 3, 2 and 1 minutes before, and 0 (the time itself).
// -1 when remaining is 0 or less.
long next_warning(long remaining);

// From this many seconds before the time on, /etc/nologin keeps new logins out.
constexpr long NOLOGIN_LEAD = 300;

// "halt", "power-off", "reboot": the words of the warnings.
const char *end_word(end_kind kind);

// The first line of a warning: "The system is going down for reboot in 5 minutes!", "... NOW!",
// or, when cancelled, "The system shutdown has been cancelled.". Returns the length written.
size_t warning_line(char *buf, size_t size, end_kind kind, long remaining, bool cancelled);

// A whole broadcast as terminals show it: a heading with sender, terminal and date, the line,
// and the message when there is one; lines end with "\r\n" for terminals in raw mode.
size_t broadcast_text(char *buf, size_t size, const char *from, const char *tty, const char *date, const char *line,
                      const char *message);

// A utmp line names a device under /dev: false for an empty name, an absolute path and any ".."
// step, which could leave /dev.
bool safe_line_name(const char *line);

// Whether the character device major:minor is a user's terminal by the kernel's list of tty
// drivers (the text of /proc/tty/drivers): serial lines, virtual consoles, pty slaves, the
// console; not a pty master, /dev/ptmx or /dev/tty.
bool terminal_device(unsigned major, unsigned minor, const char *drivers);

// The two records that ask process 1 for an end: INIT_HALT set (halt, poweroff) or removed
// (reboot) for the scripts of the level, then level 0 or 6 with the given TERM-to-KILL delay.
void end_requests(end_kind kind, int32_t kill_delay, ctl_request *env, ctl_request *level);
