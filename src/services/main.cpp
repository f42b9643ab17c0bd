// inittab-service NAME ACTION, and invoke-rc.d's policy layer (--policy [--quiet] NAME ACTIONS
// [RUNLEVEL]): for a daemon that a respawn entry of process 1's table runs, the init script's
// action is done through process 1 (a restart ends the process, and process 1 starts the program
// again, the new one after an upgrade) and the script itself is not run. Any other service, or
// any service while process 1 is another init, goes its normal way.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "services/services.h"
#include "services/supervised.h"

namespace {

// Plain mode: done, or not ours (the caller runs the script).
constexpr int DONE = 0;
constexpr int NOT_SUPERVISED = 1;
constexpr int USAGE = 2;       // also: the process could not be signalled
constexpr int NOT_RUNNING = 3; // status of a supervised daemon between two starts (LSB's 3)
// policy-rc.d's codes: allowed (invoke-rc.d runs the script), forbidden (it does not), syntax.
constexpr int POLICY_ALLOWED = 0;
constexpr int POLICY_FORBIDDEN = 101;
constexpr int POLICY_SYNTAX = 103;

constexpr int poll_ms = 50;
constexpr int term_wait_ms = 10000; // then KILL, as a stuck daemon would get from a level change
constexpr int start_wait_ms = 10000;

FILE *out = stdout;
bool quiet = false;

void say(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(const char *name, const char *fmt, ...) {
    if (quiet) return;
    va_list ap;
    va_start(ap, fmt);
    fprintf(out, "inittab-service: %s: ", name);
    vfprintf(out, fmt, ap);
    fputc('\n', out);
    va_end(ap);
}

void pause_ms(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {}
}

bool wait_gone(pid_t pid, int ms) {
    for (int waited = 0; waited < ms; waited += poll_ms) {
        if (!process_lives(pid)) return true;
        pause_ms(poll_ms);
    }
    return !process_lives(pid);
}

pid_t wait_new(const char *id, pid_t old, int ms) {
    for (int waited = 0; waited < ms; waited += poll_ms) {
        pid_t now = entry_process(id);
        if (now > 0 && now != old) return now;
        pause_ms(poll_ms);
    }
    return -1;
}

int restart(const char *name, const supervised_daemon &d) {
    if (d.pid <= 0) {
        say(name, "entry %s of process 1 is between two starts; process 1 starts it when due", d.id);
        return DONE;
    }
    if (kill(d.pid, SIGTERM) != 0) {
        say(name, "cannot signal pid %d (entry %s): %s", d.pid, d.id, strerror(errno));
        return USAGE;
    }
    if (!wait_gone(d.pid, term_wait_ms)) {
        (void)kill(d.pid, SIGKILL);
        (void)wait_gone(d.pid, term_wait_ms);
    }
    pid_t now = wait_new(d.id, d.pid, start_wait_ms);
    if (now > 0)
        say(name, "restarted by process 1 (entry %s): pid %d, now %d", d.id, d.pid, now);
    else
        say(name, "pid %d ended; process 1 starts entry %s again when due", d.pid, d.id);
    return DONE;
}

int act(const char *name, service_verb verb, const supervised_daemon &d) {
    switch (verb) {
    case service_verb::restart:
        return restart(name, d);
    case service_verb::reload:
        if (d.pid <= 0) {
            say(name, "not running (entry %s)", d.id);
            return DONE;
        }
        (void)kill(d.pid, SIGHUP);
        say(name, "sent SIGHUP to pid %d (entry %s)", d.pid, d.id);
        return DONE;
    case service_verb::start:
        say(name, "supervised by process 1 (entry %s)%s", d.id, d.pid > 0 ? ", running" : "");
        return DONE;
    case service_verb::stop:
        say(name,
            "supervised by process 1 (entry %s): it runs while the table says so "
            "(change the entry, then init q)",
            d.id);
        return DONE;
    case service_verb::status:
        if (d.pid > 0)
            say(name, "running, pid %d, supervised by process 1 (entry %s)", d.pid, d.id);
        else
            say(name, "not running, supervised by process 1 (entry %s)", d.id);
        return d.pid > 0 ? DONE : NOT_RUNNING;
    case service_verb::other:
        break;
    }
    return NOT_SUPERVISED;
}

// The first word of invoke-rc.d's action list (the list holds one action in practice).
service_verb first_verb(const char *actions) {
    char word[32];
    size_t n = strcspn(actions, " ");
    if (n >= sizeof word) return service_verb::other;
    memcpy(word, actions, n);
    word[n] = '\0';
    return verb_of(word);
}

int policy(int argc, char **argv) {
    // invoke-rc.d reads the first line of our standard output as fallback actions.
    out = stderr;
    int i = 2;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "--quiet") == 0)
            quiet = true;
        else if (strcmp(argv[i], "--list") == 0)
            return POLICY_ALLOWED;
        else
            return POLICY_SYNTAX;
    }
    if (argc - i < 2 || argc - i > 3) return POLICY_SYNTAX;
    const char *name = argv[i];
    service_verb verb = first_verb(argv[i + 1]);
    supervised_daemon d;
    if (verb == service_verb::other || !process1_is_ours() || !find_supervised(name, &d)) return POLICY_ALLOWED;
    (void)act(name, verb, d);
    return POLICY_FORBIDDEN;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "--policy") == 0) return policy(argc, argv);
    if (argc != 3 || argv[1][0] == '-') {
        fputs("Usage: inittab-service NAME ACTION\n"
              "       inittab-service --policy [--quiet] NAME ACTIONS [RUNLEVEL]\n"
              "Does ACTION of /etc/init.d/NAME through process 1 when one of its respawn entries runs\n"
              "the daemon. Exit status: 0 done, 1 not supervised (nothing done), 2 usage, 3 status of\n"
              "a supervised daemon that is not running.\n",
              stderr);
        return USAGE;
    }
    service_verb verb = verb_of(argv[2]);
    supervised_daemon d;
    if (verb == service_verb::other || !process1_is_ours() || !find_supervised(argv[1], &d)) return NOT_SUPERVISED;
    return act(argv[1], verb, d);
}
