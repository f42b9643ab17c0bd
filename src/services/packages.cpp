/*
 * Ties the programs of supervised entries to the packages that list them, and keeps links in the
 * init script folder in step with the result. Lookups run in two directions: files_of_package and
 * package_holds start from a name, packages_of starts from the entries, and both match lines
 * through the same rule. refresh_script_links builds on packages_of, first making the links that
 * are wanted, then sweeping out its other links. Nothing is cached between calls, so each one
 * reads the folders afresh.
 */
#include "services/packages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/paths.h"
#include "services/services.h"

namespace {

constexpr const char *list_suffix = ".list";

// Debian's package names: lower-case letters, digits, "+", "-" and ".", two characters at least.
bool package_name(const char *name) {
    size_t n = strlen(name);
    if (n < 2) return false;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        // A slash or a colon fails here, so an accepted name adds a single component to a folder's
        // path. An argument such as "libfoo:amd64" is refused, although its list file is found
        // under "libfoo".
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
    }
    return true;
}

// The package a list file of dpkg's info folder belongs to ("rsyslog.list", "libfoo:amd64.list");
// false for the folder's other files.
bool list_package(const char *file, std::string *package) {
    size_t n = strlen(file), tail = strlen(list_suffix);
    if (n <= tail || strcmp(file + n - tail, list_suffix) != 0) return false;
    *package = std::string(file, n - tail);
    // The architecture is cut off: "libfoo:amd64.list" becomes "libfoo:amd64", and the colon at
    // index 6 leaves "libfoo".
    size_t colon = package->find(':');
    if (colon != std::string::npos) package->resize(colon);
    return true;
}

// Appends to out, so the lists of several architectures add up in one result. A file that cannot
// be opened adds nothing.
void read_lines(const std::string &path, package_files *out) {
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) return;
    // Room for PATH_MAX characters, the newline and the NUL; a longer line would arrive as several
    // elements.
    char line[PATH_MAX + 2];
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
        out->emplace_back(line, n);
    }
    fclose(f);
}

// The cheap tests come first: equal text, then equal last parts, and realpath only for what
// remains. With /bin a link to /usr/bin, the line "/bin/foo" matches the canonical "/usr/bin/foo".
// Another name for the same file does not match, and with an empty canonical only equal text
// counts.
bool line_names(const std::string &line, const char *program, const char *canonical) {
    if (list_line_is(line.c_str(), program)) return true;
    if (canonical[0] == '\0' || strcmp(last_part(line.c_str()), last_part(program)) != 0) return false;
    char resolved[PATH_MAX];
    return realpath(line.c_str(), resolved) != nullptr && strcmp(resolved, canonical) == 0;
}

// Compares the text stored in the link, not the file it resolves to: a link reaching the same
// script by another path is not ours. A regular file makes readlink fail and gives false.
bool is_our_link(const char *path) {
    char target[PATH_MAX];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return strcmp(target, path_supervised_script) == 0;
}

// Whether an init script other than our links starts the entry's daemon: one called by the
// package's or the program's name, or one whose DAEMON= is the program.
bool has_own_script(const supervised_daemon &d, const std::string &package) {
    for (const char *name : {package.c_str(), last_part(d.program)}) {
        std::string path = std::string(path_init_scripts) + name;
        struct stat st;
        // lstat sees the entry itself, so a foreign link counts as a script even when its target
        // is gone.
        if (lstat(path.c_str(), &st) == 0 && !is_our_link(path.c_str())) return true;
    }
    DIR *dir = opendir(path_init_scripts);
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.' || found) continue;
        std::string path = std::string(path_init_scripts) + e->d_name;
        // Our own links must not count as a script of the package, or the next refresh would find
        // one and drop the link.
        if (is_our_link(path.c_str())) continue;
        FILE *f = fopen(path.c_str(), "re");
        if (f == nullptr) continue;
        char daemon[PATH_MAX];
        // Both the name and the resolved file must agree, as one file may be a different daemon
        // under each name.
        if (script_daemon(f, daemon, sizeof daemon) && strcmp(last_part(daemon), last_part(d.program)) == 0) {
            char resolved[PATH_MAX];
            found = realpath(daemon, resolved) != nullptr && strcmp(resolved, d.canonical) == 0;
        }
        fclose(f);
    }
    closedir(dir);
    return found;
}

} // namespace

package_files files_of_package(const char *name) {
    package_files files;
    if (!package_name(name)) return files;
    DIR *dir = opendir(path_dpkg_info);
    if (dir == nullptr) return files;
    while (const dirent *e = readdir(dir)) {
        std::string package;
        if (list_package(e->d_name, &package) && package == name)
            read_lines(std::string(path_dpkg_info) + e->d_name, &files);
    }
    closedir(dir);
    return files;
}

bool package_holds(const package_files &files, const char *program, const char *canonical) {
    // An empty program would otherwise equal an empty line of a list.
    if (program[0] == '\0') return false;
    for (const std::string &line : files)
        if (line_names(line, program, canonical)) return true;
    return false;
}

std::vector<std::string> packages_of(const std::vector<supervised_daemon> &entries) {
    // Parallel to entries: owners[i] belongs to entries[i], and the size holds even when the
    // folder cannot be opened.
    std::vector<std::string> owners(entries.size());
    DIR *dir = opendir(path_dpkg_info);
    if (dir == nullptr) return owners;
    while (const dirent *e = readdir(dir)) {
        std::string package;
        if (!list_package(e->d_name, &package)) continue;
        package_files files;
        read_lines(std::string(path_dpkg_info) + e->d_name, &files);
        // Each list is read once and tried against all entries. The first list that holds a
        // program keeps it, in whatever order readdir gives.
        for (size_t i = 0; i < entries.size(); i++)
            if (owners[i].empty() && package_holds(files, entries[i].program, entries[i].canonical))
                owners[i] = package;
    }
    closedir(dir);
    return owners;
}

void refresh_script_links(const std::vector<supervised_daemon> &entries, FILE *out) {
    std::vector<std::string> owners = packages_of(entries);
    std::vector<std::string> wanted;
    for (size_t i = 0; i < entries.size(); i++) {
        if (owners[i].empty() || !package_name(owners[i].c_str()) || has_own_script(entries[i], owners[i])) continue;
        // A package whose program several entries run (gettys on several terminals) names none.
        size_t runs = 0;
        // With three entries owned by one package, runs is 3 for each of them: none is wanted, and
        // a link left from earlier goes in the sweep below.
        for (const std::string &o : owners)
            if (o == owners[i]) runs++;
        if (runs > 1) continue;
        // Recorded before the test for an existing link, so that the sweep keeps a link that is
        // already in place.
        wanted.push_back(owners[i]);
        std::string path = std::string(path_init_scripts) + owners[i];
        if (is_our_link(path.c_str())) continue;
        // symlink fails when the path exists, so a file that appeared since the check is reported
        // and not overwritten.
        if (symlink(path_supervised_script, path.c_str()) == 0)
            fprintf(out, "inittab-service: %s: %s leads to process 1 (entry %s runs %s)\n", owners[i].c_str(),
                    path.c_str(), entries[i].id, entries[i].program);
        else
            fprintf(out, "inittab-service: %s: cannot make %s: %s\n", owners[i].c_str(), path.c_str(), strerror(errno));
    }
    DIR *dir = opendir(path_init_scripts);
    if (dir == nullptr) return;
    while (const dirent *e = readdir(dir)) {
        std::string path = std::string(path_init_scripts) + e->d_name;
        // Only links with our target can be removed; scripts and foreign links are passed over.
        if (e->d_name[0] == '.' || !is_our_link(path.c_str())) continue;
        bool keep = false;
        for (const std::string &w : wanted) keep = keep || w == e->d_name;
        if (!keep && unlink(path.c_str()) == 0)
            fprintf(out, "inittab-service: %s: %s removed (no entry runs its daemon now)\n", e->d_name, path.c_str());
    }
    closedir(dir);
}
