#include "accounting/record_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static bool is_process_type(short type) {
    return type == INIT_PROCESS || type == LOGIN_PROCESS || type == USER_PROCESS || type == DEAD_PROCESS;
}

bool takes_place_of(const utmp &rec, const utmp &old) {
    if (rec.ut_type == RUN_LVL || rec.ut_type == BOOT_TIME || rec.ut_type == NEW_TIME || rec.ut_type == OLD_TIME)
        return old.ut_type == rec.ut_type;
    return is_process_type(rec.ut_type) && is_process_type(old.ut_type) &&
           strncmp(rec.ut_id, old.ut_id, sizeof rec.ut_id) == 0;
}

long find_place(const utmp *records, size_t n, const utmp &rec) {
    for (size_t i = 0; i < n; i++)
        if (takes_place_of(rec, records[i])) return static_cast<long>(i);
    return -1;
}

// Takes the lock when nobody holds one, as the other writers expect, but never waits for it: a
// record written while a reader reads is better than process 1 standing still.
static void try_write_lock(int fd) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    (void)fcntl(fd, F_SETLK, &lock);
}

static bool write_whole(int fd, const utmp &rec, off_t at) {
    ssize_t n;
    do {
        n = pwrite(fd, &rec, sizeof rec, at);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof rec);
}

// Takes back a record cut short; when even that fails nothing more can be done.
static void cut_back(int fd, off_t size) {
    if (ftruncate(fd, size) != 0) return;
}

bool put_utmp_record(const char *path, utmp *rec) {
    // A file that cannot be written still gives a DEAD_PROCESS its line.
    bool writable = true;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        writable = false;
        fd = open(path, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) return false;
    if (writable) try_write_lock(fd);

    constexpr size_t CHUNK = 16;
    utmp records[CHUNK];
    off_t at = 0, place = -1;
    for (;;) {
        ssize_t n = pread(fd, records, sizeof records, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Where the search stopped is no place to write.
            close(fd);
            return false;
        }
        if (n == 0) break;
        size_t whole = static_cast<size_t>(n) / sizeof(utmp);
        long i = find_place(records, whole, *rec);
        if (i >= 0) {
            place = at + static_cast<off_t>(static_cast<size_t>(i) * sizeof(utmp));
            if (rec->ut_type == DEAD_PROCESS) memcpy(rec->ut_line, records[i].ut_line, sizeof rec->ut_line);
            break;
        }
        at += static_cast<off_t>(whole * sizeof(utmp));
        if (whole < CHUNK) break; // the end, perhaps with a record cut short after it
    }

    bool ok;
    if (!writable) {
        ok = false;
    } else if (place >= 0) {
        ok = write_whole(fd, *rec, place);
    } else {
        // A record cut short at the end is written over.
        ok = write_whole(fd, *rec, at);
        if (!ok) cut_back(fd, at);
    }
    close(fd);
    return ok;
}

bool append_wtmp_record(int fd, const utmp &rec) {
    try_write_lock(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    off_t end = st.st_size - st.st_size % static_cast<off_t>(sizeof rec);
    if (end != st.st_size && ftruncate(fd, end) != 0) return false;
    if (write_whole(fd, rec, end)) return true;
    cut_back(fd, end);
    return false;
}
