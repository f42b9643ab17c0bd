// inittab-service NAME ACTION, and invoke-rc.d's policy layer (--policy [--quiet] NAME ACTIONS
// [RUNLEVEL]): for a daemon that a respawn entry of process 1's table runs, the init script's
// action is done through process 1 (a restart ends the process, and process 1 starts the program
// again, the new one after an upgrade) and the script itself is not run. Any other service, any
// service while process 1 is another init, and a supervised one whose process cannot be found,
// go their normal way. --packages-changed (dpkg's trigger, after any package operation) restarts
// the supervised daemons whose program file was replaced and keeps the /etc/init.d links of
// packages that ship no init script.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <vector>

#include "services/packages.h"
#include "services/services.h"
#include "services/supervised.h"

namespace {

// Plain mode: done, or not ours (the caller runs the script).
constexpr int DONE = 0;
constexpr int NOT_SUPERVISED = 1; // also: supervised, but no process of it can be found
constexpr int USAGE = 2;          // also: the process could not be signalled
constexpr int REFUSED = 4;        // stop of a supervised daemon: the table keeps it running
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
    fflush(out);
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

pid_t wait_new(const std::vector<supervised_daemon> &table, supervised_daemon d, pid_t old, int ms) {
    for (int waited = 0; waited < ms; waited += poll_ms) {
        refind_process(table, &d);
        if (d.pid > 0 && d.pid != old) return d.pid;
        pause_ms(poll_ms);
    }
    return -1;
}

// why: what comes before "restarted", e.g. "its program was replaced; ".
int restart(const char *name, const supervised_daemon &d, const std::vector<supervised_daemon> &table,
            const char *why) {
    if (kill(d.pid, SIGTERM) != 0) {
        say(name, "cannot signal pid %d (entry %s): %s", d.pid, d.id, strerror(errno));
        return USAGE;
    }
    if (!wait_gone(d.pid, term_wait_ms)) {
        (void)kill(d.pid, SIGKILL);
        (void)wait_gone(d.pid, term_wait_ms);
    }
    pid_t now = wait_new(table, d, d.pid, start_wait_ms);
    if (now > 0)
        say(name, "%srestarted by process 1 (entry %s): pid %d, now %d", why, d.id, d.pid, now);
    else
        say(name, "%spid %d ended; process 1 starts entry %s again when due", why, d.pid, d.id);
    return DONE;
}

// A supervised daemon whose process cannot be found: the script does the action.
int not_found(const char *name, const supervised_daemon &d) {
    if (d.candidates.size() > 1)
        say(name,
            "entry %s of process 1: %zu of its children run %s and none is told apart by its arguments; "
            "the script does it",
            d.id, d.candidates.size(), d.program);
    else
        say(name,
            "entry %s of process 1: no utmp record names its process and no child of process 1 runs %s; "
            "the script does it",
            d.id, d.program);
    return NOT_SUPERVISED;
}

int act(const char *name, service_verb verb, const supervised_daemon &d, const std::vector<supervised_daemon> &table) {
    if (verb == service_verb::other) return NOT_SUPERVISED;
    if (d.pid <= 0) return not_found(name, d);
    if (d.session && verb != service_verb::status) {
        say(name, "the process of entry %s (pid %d) is a login session now; left alone", d.id, d.pid);
        return REFUSED;
    }
    switch (verb) {
    case service_verb::restart:
        return restart(name, d, table, "");
    case service_verb::reload:
        (void)kill(d.pid, SIGHUP);
        say(name, "sent SIGHUP to pid %d (entry %s)", d.pid, d.id);
        return DONE;
    case service_verb::start:
        say(name, "supervised by process 1 (entry %s), running", d.id);
        return DONE;
    case service_verb::stop:
        say(name,
            "supervised by process 1 (entry %s): not stopped, it runs while the table says so "
            "(change the entry, then init q)",
            d.id);
        return REFUSED;
    case service_verb::status:
        say(name, "running, pid %d, supervised by process 1 (entry %s)%s", d.pid, d.id,
            d.session ? ", a login session now" : "");
        return DONE;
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

// Looks NAME up: the entry and the table it came from.
bool look_up(const char *name, service_verb verb, supervised_daemon *d, std::vector<supervised_daemon> *table) {
    return verb != service_verb::other && process1_is_ours() && find_supervised(name, d, table);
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
    std::vector<supervised_daemon> table;
    if (!look_up(name, verb, &d, &table)) return POLICY_ALLOWED;
    // The policy layer's answer is the script's run or not: the action was done (or refused
    // with its message) through process 1, or the script does it.
    return act(name, verb, d, table) == NOT_SUPERVISED ? POLICY_ALLOWED : POLICY_FORBIDDEN;
}

// After a package operation: a supervised daemon whose program file was replaced still runs the
// old one (its exe "(deleted)"); process 1 starts the new one. A process that has become a login
// session is never ended, nor one whose program is gone (a removal: a new start would fail).
int packages_changed() {
    std::vector<supervised_daemon> every;
    if (supervised_entries(&every, true)) refresh_script_links(every, out);
    std::vector<supervised_daemon> table;
    if (!process1_is_ours() || !supervised_entries(&table, false)) return DONE;
    int status = DONE;
    for (const supervised_daemon &d : table) {
        char exe[PATH_MAX];
        if (d.pid <= 0 || d.session || !read_exe(d.pid, exe, sizeof exe) || !exe_replaced(exe)) continue;
        exe[exe_path_length(exe)] = '\0';
        const char *name = last_part(d.program);
        if (access(exe, X_OK) != 0) {
            say(name, "its program %s was removed; pid %d (entry %s) left running", exe, d.pid, d.id);
            continue;
        }
        char why[PATH_MAX + 32];
        snprintf(why, sizeof why, "its program %s was replaced; ", exe);
        if (restart(name, d, table, why) != DONE) status = USAGE;
    }
    return status;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "--policy") == 0) return policy(argc, argv);
    if (argc == 2 && strcmp(argv[1], "--packages-changed") == 0) return packages_changed();
    if (argc != 3 || argv[1][0] == '-') {
        fputs("Usage: inittab-service NAME ACTION\n"
              "       inittab-service --policy [--quiet] NAME ACTIONS [RUNLEVEL]\n"
              "       inittab-service --packages-changed\n"
              "Does ACTION of /etc/init.d/NAME through process 1 when one of its respawn entries runs\n"
              "the daemon (NAME: the program's name, the script's, or the package's). Exit status: 0\n"
              "done, 1 not supervised or its process not found (nothing done), 2 usage, 4 refused (stop\n"
              "of a supervised daemon, or any action but status on one that is a login session now).\n",
              stderr);
        return USAGE;
    }
    service_verb verb = verb_of(argv[2]);
    supervised_daemon d;
    std::vector<supervised_daemon> table;
    if (!look_up(argv[1], verb, &d, &table)) return NOT_SUPERVISED;
    return act(argv[1], verb, d, table);
}
