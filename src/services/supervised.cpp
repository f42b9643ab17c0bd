#include "services/supervised.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <utmp.h>

#include "accounting/level_record.h"
#include "console/paths.h"
#include "console/proc_stat.h"
#include "console/text_copy.h"
#include "services/packages.h"
#include "services/services.h"
#include "table/entry_store.h"
#include "table/inittab.h"

namespace {

// The PATH process 1 gives its children, which is where a bare program name is found.
constexpr const char *child_path = "/bin:/usr/bin:/sbin:/usr/sbin";

// The bad lines are process 1's to report; here they only leave their entry out.
void ignore_report(const char *) {}

// What a living child of process 1 runs.
struct process_view {
    char canonical_exe[PATH_MAX]; // its program's file, links resolved ("" when unreadable)
    char comm[32];                // the name it was started as, cut to 15 characters
    char cmdline[4096];
    size_t cmdline_size;
};

bool view_child_of_1(pid_t pid, process_view *v) {
    proc_stat s{};
    if (pid <= 1 || !read_proc_stat(pid, &s) || s.parent != 1 || s.state == 'Z' || s.state == 'X') return false;
    char exe[PATH_MAX];
    v->canonical_exe[0] = '\0';
    if (read_exe(pid, exe, sizeof exe)) {
        exe[exe_path_length(exe)] = '\0';
        if (realpath(exe, v->canonical_exe) == nullptr) copy_text(v->canonical_exe, sizeof v->canonical_exe, exe);
    }
    if (read_proc_file(pid, "comm", v->comm, sizeof v->comm) < 0) return false;
    ssize_t n = read_proc_file(pid, "cmdline", v->cmdline, sizeof v->cmdline);
    v->cmdline_size = n > 0 ? static_cast<size_t>(n) : 0;
    return true;
}

// A program run by an interpreter: the process's exe is the interpreter, its name the script's.
bool is_script(const char *path) {
    char head[2] = {0, 0};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool script = read(fd, head, sizeof head) == 2 && head[0] == '#' && head[1] == '!';
    close(fd);
    return script;
}

// Whether the process runs the program: started under its name, from its file. A multi-call
// program (one file, a daemon per name) is a different daemon under each name.
bool runs_program(const process_view &v, const char *path, const char *canonical) {
    if (!comm_is(v.comm, path)) return false;
    if (canonical[0] == '\0' || v.canonical_exe[0] == '\0') return true;
    return strcmp(v.canonical_exe, canonical) == 0 || is_script(canonical);
}

// The children of process 1 that run d's program and that no other entry's command describes.
std::vector<pid_t> children_running(const supervised_daemon &d, const std::vector<supervised_daemon> &table,
                                    pid_t *exact) {
    std::vector<pid_t> found;
    *exact = -1;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent *e = readdir(proc)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 1) continue;
        process_view v;
        if (!view_child_of_1(static_cast<pid_t>(pid), &v) || !runs_program(v, d.program, d.canonical)) continue;
        if (cmdline_is(v.cmdline, v.cmdline_size, d.command)) {
            *exact = static_cast<pid_t>(pid);
            continue;
        }
        bool another = false;
        for (const supervised_daemon &o : table)
            another = another || (strcmp(o.id, d.id) != 0 && cmdline_is(v.cmdline, v.cmdline_size, o.command));
        if (!another) found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

// The process of d: the pid of its utmp record while that process is a child of process 1 that
// runs the entry's program (or has become a login session: a getty's slot taken over by login),
// else the one child of process 1 that runs it.
void find_process(const std::vector<supervised_daemon> &table, supervised_daemon *d) {
    d->pid = -1;
    d->session = false;
    d->candidates.clear();
    pid_t recorded = -1;
    short type = 0;
    if (utmpname(path_utmp) == 0) {
        setutent();
        utmp probe{};
        probe.ut_type = INIT_PROCESS;
        copy_text(probe.ut_id, sizeof probe.ut_id, d->id, text_end::field_width);
        if (const utmp *found = getutid(&probe)) {
            recorded = found->ut_pid;
            type = found->ut_type;
        }
        endutent();
    }
    process_view v;
    if (recorded > 1 && type != DEAD_PROCESS && view_child_of_1(recorded, &v)) {
        if (type == USER_PROCESS) {
            d->pid = recorded;
            d->session = true;
            return;
        }
        if (runs_program(v, d->program, d->canonical)) {
            d->pid = recorded;
            return;
        }
    }
    pid_t exact = -1;
    std::vector<pid_t> found = children_running(*d, table, &exact);
    if (exact > 0)
        d->pid = exact;
    else if (found.size() == 1)
        d->pid = found[0];
    else
        d->candidates = found;
}

// The level process 1 is in: utmp's runlevel record, else its title ("init [2]"), which it sets
// as it enters a level, for a system without utmp (a container without /var/run).
char level_now() {
    char level = current_level();
    if (level != 0) return level;
    char title[64];
    ssize_t n = read_proc_file(1, "cmdline", title, sizeof title);
    if (n < 8 || strncmp(title, "init [", 6) != 0 || title[7] != ']') return 0;
    return title[6];
}

void describe(const proc_entry *e, supervised_daemon *d) {
    copy_text(d->id, sizeof d->id, e->id);
    copy_text(d->command, sizeof d->command, e->command);
    char program[COMMAND_SIZE];
    command_program(e->command, program, sizeof program);
    resolve_program(program, d->program, d->canonical);
    d->pid = -1;
    d->session = false;
}

// A daemon's program against d's: the same file, started under the same name.
bool same_program(const char *path, const supervised_daemon &d) {
    if (strcmp(last_part(path), last_part(d.program)) != 0) return false;
    char resolved[PATH_MAX], canonical[PATH_MAX];
    resolve_program(path, resolved, canonical);
    return canonical[0] != '\0' && strcmp(canonical, d.canonical) == 0;
}

} // namespace

proc_entry *read_table() {
    FILE *in = fopen(path_inittab, "re");
    if (in == nullptr) return nullptr;
    proc_entry *table = read_inittab(in, nullptr, ignore_report);
    fclose(in);
    return table;
}

ssize_t read_proc_file(pid_t pid, const char *name, char *out, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n < 0) return -1;
    out[n] = '\0';
    return n;
}

bool read_exe(pid_t pid, char *out, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    // readlink adds no NUL, so one byte is kept back for it.
    ssize_t n = readlink(path, out, size - 1);
    if (n <= 0) return false;
    out[n] = '\0';
    return true;
}

void resolve_program(const char *program, char *path, char *canonical) {
    copy_text(path, PATH_MAX, program);
    canonical[0] = '\0';
    if (program[0] != '\0' && strchr(program, '/') == nullptr) {
        for (const char *dir = child_path; *dir != '\0';) {
            size_t n = strcspn(dir, ":");
            char candidate[PATH_MAX];
            snprintf(candidate, sizeof candidate, "%.*s/%s", static_cast<int>(n), dir, program);
            if (access(candidate, X_OK) == 0) {
                copy_text(path, PATH_MAX, candidate);
                break;
            }
            dir += n;
            if (*dir == ':') dir++;
        }
    }
    if (path[0] != '\0' && realpath(path, canonical) == nullptr) canonical[0] = '\0';
}

bool process_lives(pid_t pid) {
    proc_stat s{};
    return read_proc_stat(pid, &s) && s.state != 'Z' && s.state != 'X';
}

bool process1_is_ours() {
    char exe[512];
    return read_exe(1, exe, sizeof exe) && exe_is(exe, "init");
}

bool supervised_entries(std::vector<supervised_daemon> *out, bool every_level) {
    char level = every_level ? 0 : level_now();
    proc_entry *table = read_table();
    if (table == nullptr || (level == 0 && !every_level)) {
        free_entries(table);
        return false;
    }
    for (const proc_entry *e = table; e; e = e->next) {
        if (e->action != ACT_RESPAWN || (!every_level && strchr(e->levels, level) == nullptr)) continue;
        out->emplace_back();
        describe(e, &out->back());
    }
    free_entries(table);
    if (!every_level)
        for (supervised_daemon &d : *out) find_process(*out, &d);
    return true;
}

void refind_process(const std::vector<supervised_daemon> &table, supervised_daemon *d) { find_process(table, d); }

// The entry of table that runs the daemon NAME.
static bool match_in(const char *name, const std::vector<supervised_daemon> &table, supervised_daemon *out) {
    if (strchr(name, '/') != nullptr || name[0] == '\0') return false;
    char daemon[256] = "";
    char script[512];
    snprintf(script, sizeof script, "%s%s", path_init_scripts, name);
    if (FILE *f = fopen(script, "re")) {
        if (!script_daemon(f, daemon, sizeof daemon)) daemon[0] = '\0';
        fclose(f);
    }
    // A package's name names the one entry that runs its program; for several (gettys) none.
    package_files files = files_of_package(name);
    size_t of_package = 0;
    for (const supervised_daemon &d : table)
        if (package_holds(files, d.program, d.canonical)) of_package++;
    for (const supervised_daemon &d : table) {
        bool runs_it = strcmp(last_part(d.program), name) == 0 || (daemon[0] != '\0' && same_program(daemon, d)) ||
                       (of_package == 1 && package_holds(files, d.program, d.canonical));
        if (!runs_it && d.pid > 0 && !d.session) {
            // A command this cannot read (a shell line): what its process runs.
            process_view v;
            if (view_child_of_1(d.pid, &v)) {
                char path[PATH_MAX], canonical[PATH_MAX];
                resolve_program(daemon, path, canonical);
                runs_it = comm_is(v.comm, name) ||
                          (daemon[0] != '\0' && runs_program(v, path, canonical) && canonical[0] != '\0');
            }
        }
        if (!runs_it) continue;
        *out = d;
        return true;
    }
    return false;
}

bool find_supervised(const char *name, supervised_daemon *out, std::vector<supervised_daemon> *entries) {
    entries->clear();
    return supervised_entries(entries, false) && match_in(name, *entries, out);
}

bool find_supervised_in(const char *name, const char *levels, supervised_daemon *out) {
    std::vector<supervised_daemon> table;
    proc_entry *entries = read_table();
    for (const proc_entry *e = entries; e; e = e->next) {
        if (e->action != ACT_RESPAWN || strpbrk(e->levels, levels) == nullptr) continue;
        table.emplace_back();
        describe(e, &table.back());
    }
    free_entries(entries);
    for (supervised_daemon &d : table) find_process(table, &d);
    return match_in(name, table, out);
}
