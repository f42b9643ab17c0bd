#include "accounting/record_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "accounting/utmp_places.h"
#include "console/clock.h"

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

// Descriptors kept open between records while the path names the same file on the same mount and
// records follow each other closely, so that a record costs no open: placed above the numbers
// process 1 gives fixed meanings (0 to 2, the control FIFO, the hand-over's state pipe, a stream
// console), close-on-exec, and closed in every child before its exec (drop_inherited_descriptors).
// A read-only utmp is not kept: a file system mounted read-only at boot becomes writable later
// under the same inode. Idle, they are closed: an open descriptor keeps its file system from being
// unmounted or remounted read-only, and a bind mount over the folder shows the same inode.
namespace {

constexpr int KEPT_FD_MIN = 16;

struct kept_file {
    int fd = -1;
    bool writable = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t mount = 0; // the mount it was opened on; 0 where the kernel does not tell
    int64_t used_ns = 0;
};

kept_file kept[2]; // utmp, wtmp
bool keeping = false;

void drop_kept(kept_file &k, bool for_utmp) {
    if (k.fd >= 0) close(k.fd);
    k.fd = -1;
    if (for_utmp) forget_places();
}

// A stat of path (or of dirfd itself when path is "") with the mount it resolves on: one call.
bool stat_on_mount(int dirfd, const char *path, struct stat *st, uint64_t *mount) {
    struct statx x;
    int flags = path[0] == '\0' ? AT_EMPTY_PATH : 0;
    if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_MNT_ID, &x) != 0) {
        if (errno != ENOSYS) return false;
        *mount = 0;
        return (path[0] == '\0' ? fstat(dirfd, st) : stat(path, st)) == 0;
    }
    *st = {};
    st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st->st_ino = x.stx_ino;
    st->st_mode = x.stx_mode;
    st->st_nlink = x.stx_nlink;
    st->st_uid = x.stx_uid;
    st->st_gid = x.stx_gid;
    st->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
    st->st_size = static_cast<off_t>(x.stx_size);
    st->st_blksize = x.stx_blksize;
    st->st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
    st->st_atim = {x.stx_atime.tv_sec, x.stx_atime.tv_nsec};
    st->st_mtim = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
    st->st_ctim = {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
    *mount = (x.stx_mask & STATX_MNT_ID) != 0 ? x.stx_mnt_id : 0;
    return true;
}

} // namespace

void keep_record_files(bool keep) {
    keeping = keep;
    if (keep) return;
    drop_kept(kept[0], true);
    drop_kept(kept[1], false);
}

void close_idle_record_files() {
    int64_t now = monotonic_ns();
    for (kept_file &k : kept) {
        if (k.fd < 0 || now - k.used_ns < KEPT_IDLE_NS) continue;
        // The places stay: the next record's stat tells whether the file is still as left.
        close(k.fd);
        k.fd = -1;
    }
}

int64_t record_files_idle_ns() {
    int64_t soonest = -1;
    int64_t now = monotonic_ns();
    for (const kept_file &k : kept) {
        if (k.fd < 0) continue;
        int64_t left = k.used_ns + KEPT_IDLE_NS - now;
        if (left < 0) left = 0;
        if (soonest < 0 || left < soonest) soonest = left;
    }
    return soonest;
}

bool open_record_file(const char *path, bool for_utmp, open_record *out, put_result *why_not) {
    kept_file &k = kept[for_utmp ? 0 : 1];
    if (k.fd >= 0) {
        // Locked first: only what a stat shows under the lock tells that nobody wrote since.
        lock_state lock = take_write_lock(k.fd);
        struct stat st;
        uint64_t mount = 0;
        if (stat_on_mount(AT_FDCWD, path, &st, &mount) && S_ISREG(st.st_mode) && st.st_dev == k.dev &&
            st.st_ino == k.ino && mount == k.mount) {
            if (lock == lock_state::writer) {
                *why_not = put_result::busy;
                return false;
            }
            k.used_ns = monotonic_ns();
            *out = {k.fd, lock, true, st};
            return true;
        }
        // Another file at the path now, or none, or the same one seen through another mount (a
        // read-only bind over its folder): the lock goes with the old descriptor.
        drop_kept(k, for_utmp);
    }
    // A utmp that cannot be written still gives a DEAD_PROCESS its line. wtmp is appended to, as
    // every other writer of it does, so that no record of theirs is ever written over.
    open_record f{-1, lock_state::readers, true, {}};
    f.fd = open_regular(path, for_utmp ? O_RDWR : O_WRONLY | O_APPEND);
    if (f.fd < 0 && for_utmp) {
        f.writable = false;
        f.fd = open_regular(path, O_RDONLY);
    }
    // Missing: nothing there to record in, which the boot's counts must know.
    if (f.fd < 0) {
        *why_not = !for_utmp || !is_regular_file(path) ? put_result::missing : put_result::failed;
        return false;
    }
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
    uint64_t mount = 0;
    bool ok = stat_on_mount(f.fd, "", &f.st, &mount);
    // The places stay, as across an idle close: they answer only for the file as it was left.
    if (keep && ok) k = {f.fd, true, f.st.st_dev, f.st.st_ino, mount, monotonic_ns()};
    if (f.lock == lock_state::writer || !ok) {
        if (k.fd != f.fd) close(f.fd);
        *why_not = ok ? put_result::busy : put_result::failed;
        return false;
    }
    *out = f;
    return true;
}

void close_record_file(open_record *f) {
    if (f->fd < 0) return;
    if (f->fd == kept[0].fd || f->fd == kept[1].fd) {
        // Kept: only the lock goes, and the idle time counts from the end of the run.
        (f->fd == kept[0].fd ? kept[0] : kept[1]).used_ns = monotonic_ns();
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
    return learn_places(f.fd, identity_left(f.st));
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
        // Takes back a record cut short; when even that fails nothing more can be done.
        if (!ok && f->lock == lock_state::held) (void)!ftruncate(f->fd, end);
    }
    if (!f->writable || (ok && place >= 0 && overtaken(*rec, replaced)))
        return ok ? put_result::written : put_result::failed;
    // The file as this write left it, for the next record's places.
    struct stat after;
    if (ok && fstat(f->fd, &after) == 0) {
        note_written(place >= 0 ? place : end, place >= 0 ? &replaced : nullptr, *rec, identity_left(after));
        f->st = after;
    } else {
        forget_places();
    }
    return ok ? put_result::written : put_result::failed;
}

// The tail of wtmp as last seen cut short, to tell a record in the making from a cut one.
namespace {
struct seen_tail {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t seen_ns = 0;
};
seen_tail tail;
} // namespace

// Whether a tail cut short at st's size has stayed so for TAIL_SETTLE_NS: only then is it
// nobody's record in the making. The first sight starts the clock.
static bool tail_stayed_cut(const struct stat &st) {
    int64_t now = monotonic_ns();
    if (tail.dev == st.st_dev && tail.ino == st.st_ino && tail.size == st.st_size)
        return now - tail.seen_ns >= TAIL_SETTLE_NS;
    tail = {st.st_dev, st.st_ino, st.st_size, now};
    return false;
}

put_result append_wtmp_in(open_record *f, const utmp &rec) {
    // Other programs append without any lock: only the file as it is now tells where the end is,
    // and the kernel's append puts the record there, after anything written meanwhile.
    struct stat st;
    if (fstat(f->fd, &st) != 0) return put_result::failed;
    off_t end = st.st_size - st.st_size % static_cast<off_t>(sizeof rec);
    if (end != st.st_size) {
        // A record of another program crossing a page boundary shows its first part for a moment:
        // wait as for a busy file, and cut the tail off only once it has stayed cut.
        if (!tail_stayed_cut(st)) return put_result::busy;
        if (ftruncate(f->fd, end) != 0) return put_result::failed;
    }
    tail.size = -1;
    ssize_t n;
    do {
        n = write(f->fd, &rec, sizeof rec);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof rec)) return put_result::written;
    if (n > 0) {
        // Cut short (a full file system): take the piece back while nothing follows it.
        off_t after = lseek(f->fd, 0, SEEK_CUR);
        // When even that fails nothing more can be done.
        if (after > 0 && fstat(f->fd, &st) == 0 && st.st_size == after) (void)!ftruncate(f->fd, after - n);
    }
    return put_result::failed;
}

put_result put_utmp_record(const char *path, utmp *rec) {
    open_record f;
    put_result why_not;
    if (!open_record_file(path, true, &f, &why_not)) return why_not;
    put_result r = put_utmp_in(&f, rec);
    close_record_file(&f);
    return r;
}

put_result append_wtmp_record(const char *path, const utmp &rec) {
    open_record f;
    put_result why_not;
    if (!open_record_file(path, false, &f, &why_not)) return why_not;
    put_result r = append_wtmp_in(&f, rec);
    close_record_file(&f);
    return r;
}
