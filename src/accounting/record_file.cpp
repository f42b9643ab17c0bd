#include "accounting/record_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "accounting/utmp_places.h"

long find_place(const utmp *records, size_t n, const utmp &rec) {
    for (size_t i = 0; i < n; i++)
        if (takes_place_of(rec, records[i])) return static_cast<long>(i);
    return -1;
}

int open_regular(const char *path, int flags) {
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool is_regular_file(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Takes the whole file's write lock without waiting. When that fails, the holder decides: readers
// may read as long as they like and are written past, a writer holds it for a moment only.
static lock_state take_write_lock(int fd) {
    for (int tries = 0; tries < 2; tries++) {
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &lock) == 0) return lock_state::held;
        if (errno != EAGAIN && errno != EACCES) return lock_state::readers;
        struct flock holder = {};
        holder.l_type = F_WRLCK;
        holder.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &holder) != 0) return lock_state::readers;
        if (holder.l_type == F_WRLCK) return lock_state::writer;
        if (holder.l_type == F_RDLCK) return lock_state::readers;
        // Released between the two calls: once more.
    }
    // A lock that comes and goes that fast belongs to someone at work.
    return lock_state::writer;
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

// A process started a moment ago may write its own record (a getty's LOGIN_PROCESS) before its
// start record is written, above all when that waited for another writer: the start record is
// then older than what it would replace.
static bool overtaken(const utmp &rec, const utmp &old) {
    return rec.ut_type == INIT_PROCESS && (old.ut_type == LOGIN_PROCESS || old.ut_type == USER_PROCESS) &&
           old.ut_pid == rec.ut_pid;
}

// Searches fd's whole records before offset limit (all when -1) for the first that key takes the
// place of: its offset in *place, or -1 and in *end the offset after the last whole record. False
// when the file could not be read.
static bool find_in_file(int fd, const utmp &key, off_t limit, off_t *place, utmp *found, off_t *end) {
    constexpr size_t CHUNK = 4;
    utmp records[CHUNK];
    off_t at = 0;
    *place = -1;
    for (;;) {
        size_t want = sizeof records;
        if (limit >= 0 && static_cast<off_t>(want) > limit - at) want = static_cast<size_t>(limit - at);
        if (want < sizeof(utmp)) break;
        ssize_t n = pread(fd, records, want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        size_t whole = static_cast<size_t>(n) / sizeof(utmp);
        long i = find_place(records, whole, key);
        if (i >= 0) {
            *place = at + static_cast<off_t>(static_cast<size_t>(i) * sizeof(utmp));
            *found = records[i];
            return true;
        }
        at += static_cast<off_t>(whole * sizeof(utmp));
        if (whole < want / sizeof(utmp) || whole == 0) break; // the end, perhaps with a record cut short
    }
    *end = at;
    return true;
}

// Descriptors kept open between records while the path names the same file, so that a record
// costs no open: placed above the numbers process 1 gives fixed meanings (0 to 2, the control
// FIFO, the hand-over's state pipe, a stream console), close-on-exec, and closed in every child
// before its exec (drop_inherited_descriptors). A read-only utmp is not kept: a file system mounted
// read-only at boot becomes writable later under the same inode.
namespace {

constexpr int KEPT_FD_MIN = 16;

struct kept_file {
    int fd = -1;
    bool writable = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

kept_file kept[2]; // utmp, wtmp
bool keeping = false;

void drop_kept(kept_file &k, bool for_utmp) {
    if (k.fd >= 0) close(k.fd);
    k.fd = -1;
    if (for_utmp) forget_places();
}

} // namespace

void keep_record_files(bool keep) {
    keeping = keep;
    if (keep) return;
    drop_kept(kept[0], true);
    drop_kept(kept[1], false);
}

put_result open_record_file(const char *path, bool for_utmp, open_record *out) {
    kept_file &k = kept[for_utmp ? 0 : 1];
    if (k.fd >= 0) {
        // Locked first: only what a stat shows under the lock tells that nobody wrote since.
        lock_state lock = take_write_lock(k.fd);
        struct stat st;
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == k.dev && st.st_ino == k.ino) {
            if (lock == lock_state::writer) return put_result::busy;
            *out = {k.fd, lock, true, st};
            return put_result::written;
        }
        // Another file at the path now, or none: the lock goes with the old descriptor.
        drop_kept(k, for_utmp);
    }
    // A utmp that cannot be written still gives a DEAD_PROCESS its line. wtmp is not opened for
    // appending: the record goes after the last whole one, over a tail cut short.
    open_record f{-1, lock_state::readers, true, {}};
    f.fd = open_regular(path, for_utmp ? O_RDWR : O_WRONLY);
    if (f.fd < 0 && for_utmp) {
        f.writable = false;
        f.fd = open_regular(path, O_RDONLY);
    }
    // Missing: nothing there to record in, which the boot's counts must know.
    if (f.fd < 0) return !for_utmp || !is_regular_file(path) ? put_result::missing : put_result::failed;
    bool keep = f.writable && keeping;
    if (keep && f.fd < KEPT_FD_MIN) {
        // Where it cannot be moved (a limit of descriptors that low) it serves this run only.
        int moved = fcntl(f.fd, F_DUPFD_CLOEXEC, KEPT_FD_MIN);
        if (moved >= 0) {
            close(f.fd);
            f.fd = moved;
        } else {
            keep = false;
        }
    }
    if (f.writable) f.lock = take_write_lock(f.fd);
    bool ok = fstat(f.fd, &f.st) == 0;
    if (keep && ok) {
        k = {f.fd, true, f.st.st_dev, f.st.st_ino};
        if (for_utmp) forget_places();
    }
    if (f.lock == lock_state::writer || !ok) {
        if (k.fd != f.fd) close(f.fd);
        return ok ? put_result::busy : put_result::failed;
    }
    *out = f;
    return put_result::written;
}

void close_record_file(open_record *f) {
    if (f->fd < 0) return;
    if (f->fd == kept[0].fd || f->fd == kept[1].fd) {
        // Kept: only the lock goes.
        if (f->lock == lock_state::held) {
            struct flock unlock = {};
            unlock.l_type = F_UNLCK;
            unlock.l_whence = SEEK_SET;
            (void)fcntl(f->fd, F_SETLK, &unlock);
        }
    } else {
        close(f->fd);
    }
    f->fd = -1;
}

// Whether the places of the file can answer for rec: one fresh read of the whole file when what
// is there is not what process 1 left. False when they cannot (searched instead).
static bool places_ready(const open_record &f) {
    if (judge_places(places_known(), places_left(), f.st) == place_trust::trusted) return true;
    return learn_places(f.fd, identity_of(f.st));
}

static bool read_slot(int fd, off_t at, utmp *out) {
    ssize_t n;
    do {
        n = pread(fd, out, sizeof *out, at);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof *out);
}

// The first record key takes the place of before limit (all when -1), as find_in_file, from the
// places when they can tell and the record there is the one they promise.
static bool locate(const open_record &f, const utmp &key, off_t limit, off_t *place, utmp *found, off_t *end) {
    for (int look = 0; look < 2 && places_ready(f); look++) {
        place_guess g = guess_place(key, limit);
        if (g.answer == place_answer::unknown) break;
        if (g.answer == place_answer::free) {
            // The size under the lock is the one the places were left with: nothing is there.
            *place = -1;
            *end = g.at;
            return true;
        }
        if (read_slot(f.fd, g.at, found) && slot_as_expected(key, *found)) {
            *place = g.at;
            return true;
        }
        // Not what was left there: read afresh once, then search.
        forget_places();
    }
    return find_in_file(f.fd, key, limit, place, found, end);
}

put_result put_utmp_in(open_record *f, utmp *rec) {
    off_t place = -1, end = 0;
    utmp replaced = {};
    // Where a search stopped is no place to write.
    if (!locate(*f, *rec, -1, &place, &replaced, &end)) return put_result::failed;
    if (place >= 0 && rec->ut_type == DEAD_PROCESS) {
        // The end takes the line of the record it ends, and then its place is looked up again
        // with that line, as the library's writer does: a record before it without an id may
        // hold the line. The record found first matches again, so only those before it count.
        memcpy(rec->ut_line, replaced.ut_line, sizeof rec->ut_line);
        off_t earlier = -1, none = 0;
        utmp other = {};
        if (!locate(*f, *rec, place, &earlier, &other, &none)) return put_result::failed;
        if (earlier >= 0) {
            place = earlier;
            replaced = other;
        }
    }

    bool ok;
    if (!f->writable) {
        ok = false;
    } else if (place >= 0 && overtaken(*rec, replaced)) {
        ok = true;
    } else if (place >= 0) {
        ok = write_whole(f->fd, *rec, place);
    } else {
        // A record cut short at the end is written over.
        ok = write_whole(f->fd, *rec, end);
        if (!ok && f->lock == lock_state::held) cut_back(f->fd, end);
    }
    if (!f->writable || (ok && place >= 0 && overtaken(*rec, replaced)))
        return ok ? put_result::written : put_result::failed;
    // The file as this write left it, for the next record's places.
    struct stat after;
    if (ok && fstat(f->fd, &after) == 0) {
        note_written(place >= 0 ? place : end, place >= 0 ? &replaced : nullptr, *rec, identity_of(after));
        f->st = after;
    } else {
        forget_places();
    }
    return ok ? put_result::written : put_result::failed;
}

put_result append_wtmp_in(open_record *f, const utmp &rec) {
    // The size comes from the stat under the lock (or the last append of this run).
    off_t size = f->st.st_size;
    off_t end = size - size % static_cast<off_t>(sizeof rec);
    // Under the lock a tail cut short is nobody's record in the making: cut it off, so that a
    // failed write below leaves the file whole. Without it the record only covers the tail.
    if (f->lock == lock_state::held && end != size && ftruncate(f->fd, end) != 0) return put_result::failed;
    if (write_whole(f->fd, rec, end)) {
        f->st.st_size = end + static_cast<off_t>(sizeof rec);
        return put_result::written;
    }
    if (f->lock == lock_state::held) cut_back(f->fd, end);
    // What is there now is not known: the next record looks again.
    if (fstat(f->fd, &f->st) != 0) f->st.st_size = end;
    return put_result::failed;
}

put_result put_utmp_record(const char *path, utmp *rec) {
    open_record f;
    put_result r = open_record_file(path, true, &f);
    if (r != put_result::written) return r;
    r = put_utmp_in(&f, rec);
    close_record_file(&f);
    return r;
}

put_result append_wtmp_record(const char *path, const utmp &rec) {
    open_record f;
    put_result r = open_record_file(path, false, &f);
    if (r != put_result::written) return r;
    r = append_wtmp_in(&f, rec);
    close_record_file(&f);
    return r;
}
