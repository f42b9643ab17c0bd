// tarnwick-analyze [-f WTMP] [-u UTMP] [-t INITTAB] [--json] [boots|blame|plot]: the boots in
// wtmp as a paragraph, a table or a picture. Reads three files and the clock; writes only its
// output. The table in force says which id is a sysinit, wait or respawn entry.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include "analyze/format.h"
#include "analyze/wtmp_read.h"
#include "console/paths.h"
#include "console/proc_stat.h"
#include "table/entry_store.h"
#include "table/inittab.h"
#include "table/table.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FILE = 1;
constexpr int EXIT_USAGE = 2;
constexpr int DEFAULT_WIDTH = 80;
constexpr size_t MAX_FILE = size_t{1} << 31; // wtmp files of years stay far below

int usage(FILE *to, int status) {
    fputs("Usage: tarnwick-analyze [-f WTMP] [-u UTMP] [-t INITTAB] [--json] [boots|blame|plot]\n"
          "  (no verb)  when the last boot began, how long its phases took, the last shutdown\n"
          "  blame      the entries of the last boot, longest first; respawn entries' starts\n"
          "  boots      every boot in wtmp: start, level reached, how it ended\n"
          "  plot       an SVG timeline of the last boot on standard output\n",
          to);
    return status;
}

// An open descriptor of a regular file no larger than MAX_FILE, or -1 with errno set; a FIFO or
// device is refused before anything waits on it.
int open_regular(const char *path, size_t *size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (static_cast<uint64_t>(st.st_size) > MAX_FILE)
        err = EFBIG;
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    *size = static_cast<size_t>(st.st_size);
    return fd;
}

// Up to size bytes; fewer only at the end of the file. -1 with errno on a read error.
ssize_t read_full(int fd, uint8_t *to, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, to + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The whole file, or false with errno set.
bool read_file(const char *path, std::vector<uint8_t> *out) {
    size_t size = 0;
    int fd = open_regular(path, &size);
    if (fd < 0) return false;
    out->resize(size);
    ssize_t got = read_full(fd, out->data(), size);
    int err = errno;
    close(fd);
    if (got < 0) {
        errno = err;
        return false;
    }
    out->resize(static_cast<size_t>(got));
    return true;
}

// The records of a file, decoded a piece at a time: a year of wtmp never sits in memory twice.
// False with errno set when the file cannot be read; a fault of its content is in *result.
bool read_record_file(const char *path, std::vector<wtmp_record> *records, read_result *result) {
    constexpr size_t PIECE = 2048 * sizeof(utmp);
    size_t size = 0;
    int fd = open_regular(path, &size);
    if (fd < 0) return false;
    records->reserve(size / sizeof(utmp));
    std::vector<uint8_t> piece(PIECE);
    read_result total{read_status::empty, 0, 0};
    for (;;) {
        ssize_t got = read_full(fd, piece.data(), piece.size());
        if (got < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        if (got == 0) break;
        read_result r = read_records(piece.data(), static_cast<size_t>(got), records);
        total = {r.status, total.records + r.records, total.offset + r.offset};
        if (r.status != read_status::ok || static_cast<size_t>(got) < piece.size()) break;
    }
    close(fd);
    *result = total;
    return true;
}

void ignore_report(const char *) {}

std::vector<table_entry> read_table(const char *path) {
    std::vector<table_entry> table;
    FILE *in = fopen(path, "re");
    if (in == nullptr) return table;
    proc_entry *list = read_inittab(in, nullptr, ignore_report);
    fclose(in);
    for (const proc_entry *e = list; e; e = e->next) table.push_back({e->id, e->action, e->command});
    free_entries(list);
    return table;
}

int64_t usec_of(const timespec &t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000; }

// When the running system's kernel started (the real time less the time since the boot) and when
// process 1 did, from its start time in clock ticks since the boot.
running_boot running_times() {
    running_boot r{UNKNOWN_TIME, UNKNOWN_TIME};
    proc_stat pid1{};
    if (!read_proc_stat(1, &pid1)) return r;
    long hz = sysconf(_SC_CLK_TCK);
    timespec real, boot;
    if (hz <= 0 || clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return r;
    r.kernel_start = usec_of(real) - usec_of(boot);
    r.pid1_start = r.kernel_start + static_cast<int64_t>(pid1.start_ticks) * 1000000 / hz;
    return r;
}

// COLUMNS first, as the shells and ls read it: a serial console often reports a width of its
// own that is not the screen's. Output that goes to no terminal (a pipe, a file) is never cut
// nor broken: 0.
int terminal_width() {
    if (const char *c = getenv("COLUMNS")) {
        int v = atoi(c);
        if (v > 0) return v;
    }
    if (!isatty(STDOUT_FILENO)) return 0;
    winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return DEFAULT_WIDTH;
}

} // namespace

int main(int argc, char **argv) {
    const char *wtmp = path_wtmp;
    const char *utmp_path = path_utmp;
    const char *inittab = path_inittab;
    bool json = false;
    const char *verb = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        bool has_value = i + 1 < argc;
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) return usage(stdout, EXIT_OK);
        if (strcmp(a, "--json") == 0) {
            json = true;
        } else if (strcmp(a, "-f") == 0 && has_value) {
            wtmp = argv[++i];
        } else if (strcmp(a, "-u") == 0 && has_value) {
            utmp_path = argv[++i];
        } else if (strcmp(a, "-t") == 0 && has_value) {
            inittab = argv[++i];
        } else if (verb == nullptr && (strcmp(a, "boots") == 0 || strcmp(a, "blame") == 0 || strcmp(a, "plot") == 0)) {
            verb = a;
        } else {
            fprintf(stderr, "tarnwick-analyze: unexpected argument: %s\n", a);
            return usage(stderr, EXIT_USAGE);
        }
    }

    std::vector<wtmp_record> records;
    read_result r;
    if (!read_record_file(wtmp, &records, &r)) {
        fprintf(stderr, "tarnwick-analyze: %s: %s\n", wtmp, errno == EINVAL ? "not a regular file" : strerror(errno));
        return EXIT_FILE;
    }
    if (r.status != read_status::ok) {
        char text[160];
        describe_read_fault(r, text, sizeof text);
        fprintf(stderr, "tarnwick-analyze: %s: %s\n", wtmp, text);
        return EXIT_FILE;
    }

    analysis a;
    a.table = read_table(inittab);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    a.now = usec_of(now);
    a.width = terminal_width();
    a.local_time = true;
    // The kernel's and process 1's start belong to the last boot of this machine's own file.
    running_boot running = strcmp(wtmp, path_wtmp) == 0 ? running_times() : running_boot{UNKNOWN_TIME, UNKNOWN_TIME};
    a.boots = build_boots(records, a.table, running);
    if (a.boots.empty()) {
        fprintf(stderr, "tarnwick-analyze: %s: no boot record in %zu records\n", wtmp, records.size());
        return EXIT_FILE;
    }

    // What runs now, as utmp says; without a readable utmp, the runs wtmp saw start and not end.
    std::vector<uint8_t> ubytes;
    std::vector<wtmp_record> now_records;
    if (read_file(utmp_path, &ubytes) &&
        read_records(ubytes.data(), ubytes.size(), &now_records).status == read_status::ok) {
        for (const wtmp_record &u : now_records)
            if (u.type == INIT_PROCESS || u.type == LOGIN_PROCESS || u.type == USER_PROCESS)
                a.running_ids.push_back(u.id);
    } else {
        for (const entry_run &run : a.boots.back().runs)
            if (run.end == UNKNOWN_TIME) a.running_ids.push_back(run.id);
    }

    std::string out;
    if (verb == nullptr)
        out = json ? summary_json(a) : summary_text(a);
    else if (strcmp(verb, "blame") == 0)
        out = json ? blame_json(a) : blame_text(a);
    else if (strcmp(verb, "boots") == 0)
        out = json ? boots_json(a) : boots_text(a);
    else
        out = plot_svg(a);
    fwrite(out.data(), 1, out.size(), stdout);
    return fflush(stdout) == 0 ? EXIT_OK : EXIT_FILE;
}
