#include "events/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "console/away_text.h"
#include "console/container.h"
#include "console/paths.h"
#include "events/runlevel_request.h"
#include "log/log.h"
#include "supervise/child_env.h"
#include "supervise/reap.h"
#include "table/control_fd.h"
#include "table/table.h"

void note_signal(int sig) { signal_bit_set(sig); }

// SIGCONT arrived while process 1 was stopped: set by on_continue, cleared by the stop's wait.
static std::atomic<int32_t> got_continue{0};

// Event entries sit with F_EXECUTED from the moment they are loaded; taking it away lets the next
// pass of the main loop run them once.
static void reenable_event_entries(int32_t action) {
    for (proc_entry *e = active_entries; e; e = e->next)
        if (e->action == action) flag_clear(e, F_EXECUTED);
}

RARE_TEXT void trigger_power_entries(int status) {
    if (status == 'O') {
        reenable_event_entries(ACT_POWEROKWAIT);
    } else if (status == 'L') {
        reenable_event_entries(ACT_POWERFAILNOW);
    } else {
        reenable_event_entries(ACT_POWERFAIL);
        reenable_event_entries(ACT_POWERWAIT);
    }
}

// The power monitor leaves its verdict in the first byte; no file or no byte means a failure.
static int read_power_status() {
    char status = 0;
    int fd = open(path_powerstatus, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    if (read(fd, &status, 1) != 1) status = 0;
    close(fd);
    (void)unlink(path_powerstatus);
    return status;
}

// The work for each noted bit; each clears its own bit.
RARE_TEXT static void act_on_power() {
    trigger_power_entries(read_power_status());
    signal_bit_clear(SIGPWR);
}

static void act_on_ctrlaltdel() {
    reenable_event_entries(ACT_CTRLALTDEL);
    signal_bit_clear(SIGINT);
}

static void act_on_kbrequest() {
    reenable_event_entries(ACT_KBREQUEST);
    signal_bit_clear(SIGWINCH);
}

static void act_on_alarm() { signal_bit_clear(SIGALRM); }

static void act_on_children() {
    // Cleared before the walk: a child that ends during it is processed in the next pass.
    signal_bit_clear(SIGCHLD);
    settle_reaped_entries();
}

static void act_on_hangup() {
    // Cleared before the reload, which can take seconds: a SIGHUP sent for an edit made
    // meanwhile must cause another reload, not vanish with this one.
    signal_bit_clear(SIGHUP);
    reload_table();
}

static void act_on_user1() {
    close_control_fd();
    signal_bit_clear(SIGUSR1);
}

RARE_TEXT stop_request stop_request_of(int sig) {
    if (sig == SIGRTMIN + 3) return {'0', "INIT_HALT=HALT"};
    if (sig == SIGRTMIN + 4) return {'0', "INIT_HALT=POWEROFF"};
    if (sig == SIGRTMIN + 5) return {'6', "INIT_HALT"};
    return {'0', nullptr};
}

// A container's engine asks for the end: the level, as `init 0`, `halt`, `poweroff` or `reboot`
// would ask for it. A second request while that level runs changes nothing.
RARE_TEXT static void act_on_stop_request(int sig) {
    signal_bit_clear(sig);
    stop_request r = stop_request_of(sig);
    if (runlevel == r.level) return;
    if (r.halt) set_extra_env(r.halt, strlen(r.halt) + 1);
    (void)change_runlevel(r.level);
}

static void act_on_term() { act_on_stop_request(SIGTERM); }
static void act_on_halt() { act_on_stop_request(SIGRTMIN + 3); }
static void act_on_poweroff() { act_on_stop_request(SIGRTMIN + 4); }
static void act_on_reboot() { act_on_stop_request(SIGRTMIN + 5); }

// The handlers that only record have no SA_RESTART, so that their arrival cuts a wait short.
const handled_signal handled_signals[HANDLED_SIGNAL_COUNT] = {
    // The process-wide alarm: a throttle or a time-out has run out; the wake-up is the work.
    {.sig = SIGALRM, .handler = note_signal, .step = 4, .act = act_on_alarm},
    // Read the table again.
    {.sig = SIGHUP, .handler = note_signal, .step = 6, .act = act_on_hangup},
    // Ctrl-Alt-Del, once the kernel sends it here: the ctrlaltdel entries.
    {.sig = SIGINT, .handler = note_signal, .step = 2, .act = act_on_ctrlaltdel},
    // Children ended: the handler reaps them, so that no zombie waits for the main loop.
    {.sig = SIGCHLD, .handler = reap_children, .flags = SA_RESTART, .step = 5, .act = act_on_children},
    // The power monitor has left its verdict in the power status file.
    {.sig = SIGPWR, .handler = note_signal, .step = 1, .act = act_on_power},
    // The keyboard request key: the kbrequest entries.
    {.sig = SIGWINCH, .handler = note_signal, .step = 3, .act = act_on_kbrequest},
    // Close the control FIFO, so that the next pass of the main loop opens it again.
    {.sig = SIGUSR1, .handler = note_signal, .step = 7, .act = act_on_user1},
    // Freeze until SIGCONT. One that comes as the freeze begins must end it: held back until the
    // handler waits.
    {.sig = SIGTSTP, .handler = on_stop, .flags = SA_RESTART, .blocked = SIGCONT},
    // Ends the freeze of SIGTSTP.
    {.sig = SIGCONT, .handler = on_continue, .flags = SA_RESTART},
    // A fault of process 1 itself: reported, a core image written once, then a pause and a retry.
    {.sig = SIGSEGV, .info_handler = on_crash, .flags = SA_SIGINFO | SA_RESTART},
    // The engines' stop signals (docker's and the orchestrators' TERM, podman's SIGRTMIN+3 for an
    // init) and the power-off and reboot requests that inits in containers take.
    {.sig = SIGTERM, .handler = note_signal, .step = 8, .act = act_on_term, .container_only = true},
    {.sig = SIGRTMIN + 3, .handler = note_signal, .step = 9, .act = act_on_halt, .container_only = true},
    {.sig = SIGRTMIN + 4, .handler = note_signal, .step = 10, .act = act_on_poweroff, .container_only = true},
    {.sig = SIGRTMIN + 5, .handler = note_signal, .step = 11, .act = act_on_reboot, .container_only = true},
};

// A row that is not installed notes nothing: on a machine a stop bit from a stream is not kept.
static bool is_noted(const handled_signal &s) { return s.step != 0 && (!s.container_only || in_container()); }

uint32_t noted_signal_bits() {
    uint32_t bits = 0;
    for (const handled_signal &s : handled_signals)
        if (is_noted(s)) bits |= 1u << (s.sig % 32);
    return bits;
}

void noted_signal_set(sigset_t *set) {
    sigemptyset(set);
    for (const handled_signal &s : handled_signals)
        if (is_noted(s)) sigaddset(set, s.sig);
}

// Power first, ended children before a re-read of the table, the FIFO last.
void handle_signals() {
    for (int step = 1; step <= HANDLED_SIGNAL_COUNT; step++)
        for (const handled_signal &s : handled_signals)
            if (s.step == step && signal_bit_test(s.sig) && is_noted(s)) s.act();
}

RARE_TEXT void on_stop(int) {
    int saved_errno = errno;
    // SIGCONT is blocked from the handler's first instruction (its table row) except inside
    // sigsuspend: one that arrives before the wait ends it instead of being forgotten with the
    // old flag (a plain pause could sleep through it for ever).
    sigset_t cont, old;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    sigprocmask(SIG_BLOCK, &cont, &old);
    got_continue.store(0);
    sigset_t wait_mask = old;
    sigdelset(&wait_mask, SIGCONT);
    while (got_continue.load() == 0) sigsuspend(&wait_mask);
    got_continue.store(0);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved_errno;
}

void on_continue(int) { got_continue.store(1); }
