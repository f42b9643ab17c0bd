/*
 * Collects from the file system and the table what a run has to know, and passes the run's records
 * to the system log. A folder or state file that cannot be opened reads as empty, not as an error.
 * One probe of the log's socket serves both the wait for a logger and the choice between sending
 * records and keeping them in a file for a later call.
 */
#include "rc/machine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "console/paths.h"
#include "services/services.h"
#include "services/supervised.h"
#include "table/default_level.h"
#include "table/entry_store.h"
#include "table/table.h"

namespace {

// A header sits at the top: this much of a script is read.
constexpr size_t header_read_max = 64 * 1024;

// readdir gives no fixed order, so the names are sorted to make the result the same from run to
// run. The leading-dot test also drops "." and "..".
std::vector<std::string> folder_names(const char *path) {
    std::vector<std::string> names;
    DIR *d = opendir(path);
    if (d == nullptr) return names;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool read_some(const std::string &path, std::string &out, size_t max) {
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    out.resize(max);
    // Shrinks the buffer to what was read: a file of 3000 bytes leaves 3000, a longer one than max
    // is cut there.
    out.resize(fread(out.data(), 1, max, f));
    fclose(f);
    return true;
}

// Files that are not scripts of their own: dpkg's leftovers and editors' backups.
bool left_over(const std::string &name) {
    return name.find(".dpkg-") != std::string::npos || name.back() == '~' || name == "README";
}

bool log_listens() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path_syslog);
    // Connecting a datagram socket sends nothing, but it fails when no process has the other end
    // open, even if the socket's file is still there.
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

} // namespace

// Counts its pauses, not the clock: 10 seconds are 100 probes with 100 ms after each, then a last
// one. With 0 there is a single probe.
bool wait_for_log(int seconds) {
    constexpr int step_ms = 100;
    for (int waited = 0; waited < seconds * 1000; waited += step_ms) {
        if (log_listens()) return true;
        timespec t{0, step_ms * 1000000L};
        nanosleep(&t, nullptr);
    }
    return log_listens();
}

std::vector<rc_script> read_scripts() {
    std::vector<rc_script> scripts;
    for (const std::string &name : folder_names(path_init_scripts)) {
        if (left_over(name)) continue;
        std::string path = std::string(path_init_scripts) + name, text;
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file counts as a script. One without
        // a header is kept too, with present false.
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !read_some(path, text, header_read_max)) continue;
        scripts.push_back({name, parse_lsb_header(text)});
    }
    return scripts;
}

std::vector<rc_link> read_links(char level) {
    char path[64];
    snprintf(path, sizeof path, path_rc_folders, level);
    std::vector<rc_link> links;
    for (const std::string &entry : folder_names(path))
        if (std::optional<rc_link> l = parse_link_name(entry)) links.push_back(*l);
    return links;
}

bool script_runs(const std::string &name) {
    std::string path = std::string(path_init_scripts) + name;
    struct stat st {};
    // The file type is tested as well because a directory can also pass X_OK.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::set<std::string> read_started() {
    std::set<std::string> names;
    FILE *f = fopen(path_rc_started, "re");
    if (f == nullptr) return names;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = '\0';
        if (line[0] != '\0') names.insert(line);
    }
    fclose(f);
    return names;
}

void write_started(const std::set<std::string> &names) {
    (void)mkdir(path_rc_state, 0755);
    // Written beside the old list and then renamed over it, so a reader finds either the old list
    // or the new one, never a part. Buffered text may reach the file only at fclose, so the rename
    // depends on its result.
    std::string fresh = std::string(path_rc_started) + ".new";
    FILE *f = fopen(fresh.c_str(), "we");
    if (f == nullptr) return;
    for (const std::string &n : names) fprintf(f, "%s\n", n.c_str());
    if (fclose(f) == 0) (void)rename(fresh.c_str(), path_rc_started);
}

// Level '3' after '2' gives "32", and level '0' after '3' gives "3". For 'S' the table's default
// level is added: "5" when that is 5, or "2" when it is no digit from 1 to 9.
std::string supervising_levels(char level, char previous) {
    std::string levels;
    if (level >= '1' && level <= '9') levels += level;
    if (previous >= '1' && previous <= '9') levels += previous;
    if (level == 'S') {
        proc_entry *table = read_table();
        int d = initdefault_char(table);
        free_entries(table);
        levels += d >= '1' && d <= '9' ? static_cast<char>(d) : '2';
    }
    return levels;
}

name_list table_facilities(const std::string &levels) {
    static const char *const loggers[] = {"rsyslogd", "syslog-ng", "syslogd"};
    name_list out;
    proc_entry *table = read_table();
    for (const proc_entry *e = table; e; e = e->next) {
        // An entry counts when it shares at least one level with levels; an empty levels therefore
        // matches none.
        if (e->action != ACT_RESPAWN || strpbrk(e->levels, levels.c_str()) == nullptr) continue;
        char program[COMMAND_SIZE];
        command_program(e->command, program, sizeof program);
        // Compared by the last part of the program's path, so the folder does not matter. A second
        // logger adds nothing, as the name is wanted once.
        for (const char *l : loggers)
            if (strcmp(last_part(program), l) == 0 && out.empty()) out.emplace_back("$syslog");
    }
    free_entries(table);
    return out;
}

void log_records(const std::vector<std::pair<int, std::string>> &records) {
    if (!log_listens()) {
        (void)mkdir(path_rc_state, 0755);
        // Opened for appending, so that the records of several runs stay in the order they were
        // made.
        FILE *f = fopen(path_rc_log_wait, "ae");
        if (f == nullptr) return;
        for (const auto &[priority, text] : records) fprintf(f, "%d %s\n", priority, text.c_str());
        fclose(f);
        return;
    }
    openlog("tarnwick-rc", 0, LOG_DAEMON);
    // What earlier runs kept, in their order, before this run's own.
    if (FILE *f = fopen(path_rc_log_wait, "re")) {
        char line[2048];
        while (fgets(line, sizeof line, f)) {
            line[strcspn(line, "\n")] = '\0';
            char *text = nullptr;
            // strtol leaves text just behind the number: "30 a started" gives 30 and " a started",
            // and the text is sent from after the blank. A line with no blank there is skipped.
            long priority = strtol(line, &text, 10);
            if (text != nullptr && *text == ' ') syslog(static_cast<int>(priority), "%s", text + 1);
        }
        fclose(f);
        (void)unlink(path_rc_log_wait);
    }
    // The text goes through "%s", so a percent sign in it is not taken for a format.
    for (const auto &[priority, text] : records) syslog(priority, "%s", text.c_str());
    closelog();
}
