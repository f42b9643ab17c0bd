/* The raw limit: a minimal process 1 that forks and execs "PROG 0" .. "PROG N-1", starts each again
 * when it ends, and reaps every other child (orphans) without further work. Nothing else: no
 * accounting, no console, no environment of its own making.
 * Usage: rawinit [-c] [-r] [-f] N PROG [ARG]   (ARG, when given, replaces the entry number as the
 * argument;
 * -c: each child starts a session and takes /dev/console as descriptors 0 to 2 before its exec, as
 * the children of an init do;
 * -r: after each fork the loop records the start as an init must, an INIT_PROCESS record with the
 * entry number as its id written into utmp through the C library and appended to wtmp, with the
 * same calls and checks as init makes;
 * -f: the floor of an init: the children as with -c, and every start (INIT_PROCESS) and end
 * (DEAD_PROCESS) recorded as cheaply as it can be: utmp and wtmp kept open, each entry's utmp
 * place known, one pwrite into the place and one append to wtmp per record. On SIGUSR1 it stops
 * every child as a level change does (SIGTERM to each process group), records each end, starts
 * nothing again, and once the last end is recorded creates /stopped;
 * -t TABLE (in place of N PROG): the floor of -f that first reads the table TABLE (an inittab) whole
 * and splits every line into its four fields, each id checked against the others, as any
 * inittab-driven init must before it starts anything; then it starts the respawn and once entries
 * of the default level, each entry's process field split at its first blank into PROG and ARG, and
 * records them under their own ids) */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#define MAX_PID 4194304

static char *env[] = {"PATH=/bin:/usr/bin:/sbin:/usr/sbin", NULL};
static int *entry_of_pid;
static pid_t *pid_of_entry;
static const char *fixed_arg;
static int with_console;
static int with_records;
static int at_floor;

/* The table of -t: the fields of each entry, pointing into the file's text. */
struct table_entry {
    char *id, *levels, *action, *process, *arg;
};
static struct table_entry *table;
static int table_size;

static const char utmp_path[] = "/var/run/utmp";
static const char wtmp_path[] = "/var/log/wtmp";

static void copy_field(char *field, size_t size, const char *text) {
    size_t length = strlen(text);
    memset(field, 0, size);
    memcpy(field, text, length < size ? length : size);
}

static void build_record(struct utmp *ut, const char *id, pid_t pid) {
    memset(ut, 0, sizeof *ut);
    ut->ut_type = INIT_PROCESS;
    ut->ut_pid = pid;
    copy_field(ut->ut_id, sizeof ut->ut_id, id);
    struct timeval now;
    gettimeofday(&now, NULL);
    ut->ut_tv.tv_sec = (int32_t)now.tv_sec;
    ut->ut_tv.tv_usec = (int32_t)now.tv_usec;
}

static void record_start(const char *id, pid_t pid) {
    struct utmp ut;
    if (access(utmp_path, F_OK) == 0) {
        build_record(&ut, id, pid);
        utmpname(utmp_path);
        setutent();
        pututline(&ut);
        endutent();
    }
    int probe = open(wtmp_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (probe < 0) return;
    build_record(&ut, id, pid);
    struct utsname names;
    if (uname(&names) == 0) copy_field(ut.ut_host, sizeof ut.ut_host, names.release);
    updwtmp(wtmp_path, &ut);
    close(probe);
}

/* The floor's records: the files opened once, the kernel release read once, and the place of
 * entry i in utmp fixed at i + 1 (the boot record holds the first), as a fresh utmp fills. */
static int utmp_fd = -1, wtmp_fd = -1;
static char release[sizeof((struct utmp *)0)->ut_host];

static void floor_record(short type, const char *id, pid_t pid, long place) {
    struct utmp ut;
    build_record(&ut, id, pid);
    ut.ut_type = type;
    if (utmp_fd >= 0) (void)!pwrite(utmp_fd, &ut, sizeof ut, (off_t)(place * (long)sizeof ut));
    memcpy(ut.ut_host, release, sizeof ut.ut_host);
    if (wtmp_fd >= 0) (void)!write(wtmp_fd, &ut, sizeof ut);
}

static void open_floor_records(void) {
    utmp_fd = open(utmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    wtmp_fd = open(wtmp_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    struct utsname names;
    if (uname(&names) == 0) copy_field(release, sizeof release, names.release);
    struct utmp ut;
    build_record(&ut, "~~", 0);
    ut.ut_type = BOOT_TIME;
    copy_field(ut.ut_user, sizeof ut.ut_user, "reboot");
    copy_field(ut.ut_line, sizeof ut.ut_line, "~");
    if (utmp_fd >= 0) (void)!pwrite(utmp_fd, &ut, sizeof ut, 0);
    memcpy(ut.ut_host, release, sizeof ut.ut_host);
    if (wtmp_fd >= 0) (void)!write(wtmp_fd, &ut, sizeof ut);
}

/* Splits line into its four fields; 0 when it has fewer. */
static int split_line(char *line, struct table_entry *e) {
    char *field[4];
    for (int i = 0; i < 4; i++) {
        field[i] = line;
        if (i < 3) {
            line = strchr(line, ':');
            if (line == NULL) return 0;
            *line++ = '\0';
        }
    }
    e->id = field[0];
    e->levels = field[1];
    e->action = field[2];
    e->process = field[3];
    char *blank = strchr(e->process, ' ');
    e->arg = NULL;
    if (blank != NULL) {
        *blank = '\0';
        e->arg = blank + 1;
    }
    return 1;
}

/* An open-addressing set of the ids read so far: 1 when id was there already. */
static const char **id_set;
static size_t id_set_mask;
static int seen_before(const char *id) {
    size_t h = 5381;
    for (const char *p = id; *p; p++) h = h * 33 + (unsigned char)*p;
    for (size_t i = h & id_set_mask;; i = (i + 1) & id_set_mask) {
        if (id_set[i] == NULL) {
            id_set[i] = id;
            return 0;
        }
        if (strcmp(id_set[i], id) == 0) return 1;
    }
}

/* Reads the table whole and keeps the entries of the default level that run a process. */
static int read_table(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    off_t size = lseek(fd, 0, SEEK_END);
    char *text = malloc((size_t)size + 1);
    if (text == NULL || pread(fd, text, (size_t)size, 0) != size) return -1;
    close(fd);
    text[size] = '\0';
    size_t lines = 1;
    for (char *p = text; (p = strchr(p, '\n')) != NULL; p++) lines++;
    struct table_entry *all = calloc(lines, sizeof *all);
    for (id_set_mask = 1; id_set_mask < 2 * lines; id_set_mask <<= 1) {}
    id_set = calloc(id_set_mask, sizeof *id_set);
    id_set_mask--;
    table = calloc(lines, sizeof *table);
    if (all == NULL || id_set == NULL || table == NULL) return -1;
    int count = 0;
    char level = 0;
    for (char *line = text; line != NULL && *line != '\0';) {
        char *end = strchr(line, '\n');
        if (end != NULL) *end++ = '\0';
        if (line[0] != '#' && line[0] != '\0' && split_line(line, &all[count]) && !seen_before(all[count].id)) {
            if (strcmp(all[count].action, "initdefault") == 0) level = all[count].levels[0];
            count++;
        }
        line = end;
    }
    for (int i = 0; i < count; i++) {
        struct table_entry *e = &all[i];
        int runs = strcmp(e->action, "respawn") == 0 || strcmp(e->action, "once") == 0;
        if (runs && (e->levels[0] == '\0' || strchr(e->levels, level) != NULL)) table[table_size++] = *e;
    }
    return table_size;
}

static void start(const char *prog, int entry) {
    char number[16];
    snprintf(number, sizeof number, "%d", entry);
    const char *id = number;
    const char *arg = fixed_arg ? fixed_arg : number;
    if (table != NULL) {
        prog = table[entry].process;
        id = table[entry].id;
        arg = table[entry].arg;
    }
    char *argv[] = {(char *)prog, (char *)arg, NULL};
    pid_t pid = fork();
    if (pid == 0) {
        if (with_console) {
            setsid();
            int fd = open("/dev/console", O_RDWR | O_NOCTTY);
            if (fd >= 0) {
                dup2(fd, 0);
                dup2(fd, 1);
                dup2(fd, 2);
                if (fd > 2) close(fd);
            }
        }
        execve(prog, argv, env);
        _exit(127);
    }
    if (pid > 0 && pid < MAX_PID) entry_of_pid[pid] = entry + 1;
    if (pid > 0) pid_of_entry[entry] = pid;
    if (pid > 0 && with_records) record_start(id, pid);
    if (pid > 0 && at_floor) floor_record(INIT_PROCESS, id, pid, entry + 1);
}

/* An ended child of entry: its end recorded at the floor. */
static void ended(int entry, pid_t pid) {
    pid_of_entry[entry] = 0;
    if (!at_floor) return;
    char number[16];
    snprintf(number, sizeof number, "%d", entry);
    floor_record(DEAD_PROCESS, table != NULL ? table[entry].id : number, pid, entry + 1);
}

static volatile sig_atomic_t stop_asked;
static void ask_stop(int sig) {
    (void)sig;
    stop_asked = 1;
}

/* The level change of the floor: TERM to every child's process group, each end reaped and
 * recorded, nothing started again. */
static void stop_all(int n) {
    int left = 0;
    for (int i = 0; i < n; i++)
        if (pid_of_entry[i] > 0 && kill(-pid_of_entry[i], SIGTERM) == 0) left++;
    while (left > 0) {
        int status;
        pid_t pid = wait(&status);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) break;
        if (pid < MAX_PID && entry_of_pid[pid] != 0) {
            int entry = entry_of_pid[pid] - 1;
            entry_of_pid[pid] = 0;
            ended(entry, pid);
            left--;
        }
    }
    close(open("/stopped", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

int main(int argc, char **argv) {
    for (; argc > 1 && argv[1][0] == '-'; argv++, argc--) {
        if (strcmp(argv[1], "-c") == 0)
            with_console = 1;
        else if (strcmp(argv[1], "-r") == 0)
            with_records = 1;
        else if (strcmp(argv[1], "-f") == 0)
            at_floor = with_console = 1;
        else if (strcmp(argv[1], "-t") == 0)
            at_floor = with_console = 2;
        else
            return 1;
    }
    /* As init at a fresh boot: utmp starts empty. */
    if (with_records) close(open(utmp_path, O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (at_floor) open_floor_records();
    int n;
    const char *prog = NULL;
    if (at_floor == 2) {
        if (argc < 2 || (n = read_table(argv[1])) < 0) return 1;
    } else {
        if (argc < 3) return 1;
        n = atoi(argv[1]);
        prog = argv[2];
        if (argc > 3) fixed_arg = argv[3];
    }
    entry_of_pid = calloc(MAX_PID, sizeof *entry_of_pid);
    pid_of_entry = calloc((size_t)n + 1, sizeof *pid_of_entry);
    if (entry_of_pid == NULL || pid_of_entry == NULL) return 1;
    if (at_floor) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = ask_stop; /* no SA_RESTART: the wait below returns to look */
        sigaction(SIGUSR1, &sa, NULL);
    }
    for (int i = 0; i < n; i++) start(prog, i);
    for (;;) {
        /* A request that comes between this look and the wait would wait for the next end; the
         * driver asks only while the loop sleeps in its wait. */
        if (stop_asked) {
            stop_all(n);
            for (;;) pause();
        }
        int status;
        pid_t pid = wait(&status);
        if (pid <= 0) {
            if (errno != EINTR) pause();
            continue;
        }
        if (pid < MAX_PID && entry_of_pid[pid] != 0) {
            int entry = entry_of_pid[pid] - 1;
            entry_of_pid[pid] = 0;
            ended(entry, pid);
            start(prog, entry);
        }
    }
}
