#include "services/supervised.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <utmp.h>

#include "accounting/accounting.h"
#include "accounting/fields.h"
#include "accounting/level_record.h"
#include "console/paths.h"
#include "console/text_copy.h"
#include "services/services.h"
#include "table/entry_store.h"
#include "table/inittab.h"
#include "table/table.h"

namespace {

// The bad lines are process 1's to report; here they only leave their entry out.
void ignore_report(const char *) {}

bool read_exe(pid_t pid, char *out, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    ssize_t n = readlink(path, out, size - 1);
    if (n <= 0) return false;
    out[n] = '\0';
    return true;
}

// The state letter and the parent from /proc/PID/stat; the name in parentheses may hold anything.
bool read_stat(pid_t pid, char *state, pid_t *parent) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = fopen(path, "re");
    if (f == nullptr) return false;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *close = strrchr(buf, ')');
    int ppid = 0;
    if (close == nullptr || sscanf(close + 1, " %c %d", state, &ppid) != 2) return false;
    *parent = ppid;
    return true;
}

// The level process 1 is in, from utmp's runlevel record; 0 when there is none.
bool program_matches(const char *program, const char *name, const char *daemon) {
    return exe_is(program, name) || (daemon[0] != '\0' && exe_is(program, daemon));
}

} // namespace

bool process_lives(pid_t pid) {
    char state = '?';
    pid_t parent = 0;
    return read_stat(pid, &state, &parent) && state != 'Z' && state != 'X';
}

bool process1_is_ours() {
    char exe[512];
    return read_exe(1, exe, sizeof exe) && exe_is(exe, "init");
}

pid_t entry_process(const char *id) {
    pid_t pid = -1;
    if (utmpname(path_utmp) != 0) return -1;
    setutent();
    utmp probe{};
    probe.ut_type = INIT_PROCESS;
    copy_text(probe.ut_id, sizeof probe.ut_id, id, text_end::field_width);
    if (const utmp *found = getutid(&probe); found && found->ut_type == INIT_PROCESS) pid = found->ut_pid;
    endutent();
    char state = '?';
    pid_t parent = 0;
    if (pid <= 0 || !read_stat(pid, &state, &parent) || parent != 1 || state == 'Z') return -1;
    return pid;
}

bool find_supervised(const char *name, supervised_daemon *out) {
    char level[2] = {current_level(), '\0'};
    return find_supervised_in(name, level, out);
}

bool find_supervised_in(const char *name, const char *levels, supervised_daemon *out) {
    if (strchr(name, '/') != nullptr || name[0] == '\0') return false;
    char daemon[256] = "";
    char script[512];
    snprintf(script, sizeof script, "%s%s", path_init_scripts, name);
    if (FILE *f = fopen(script, "re")) {
        if (!script_daemon(f, daemon, sizeof daemon)) daemon[0] = '\0';
        fclose(f);
    }
    FILE *in = fopen(path_inittab, "re");
    if (in == nullptr) return false;
    proc_entry *table = read_inittab(in, nullptr, ignore_report);
    fclose(in);
    bool found = false;
    for (const proc_entry *e = table; e && !found; e = e->next) {
        if (e->action != ACT_RESPAWN || strpbrk(e->levels, levels) == nullptr) continue;
        char program[COMMAND_SIZE];
        command_program(e->command, program, sizeof program);
        pid_t pid = entry_process(e->id);
        char exe[512];
        bool runs_it = pid > 0 && read_exe(pid, exe, sizeof exe) && program_matches(exe, name, daemon);
        if (!runs_it && !program_matches(program, name, daemon)) continue;
        copy_text(out->id, sizeof out->id, e->id);
        out->pid = pid;
        found = true;
    }
    free_entries(table);
    return found;
}
