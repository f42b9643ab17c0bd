#include "entry/handlers.h"

#include <csignal>
#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <unistd.h>

#include "console/container.h"
#include "console/paths.h"
#include "events/signals.h"
#include "supervise/disposition.h"

void install_handler(const handled_signal &s) {
    if (s.container_only && !in_container()) return;
    struct sigaction sa {};
    if (s.flags & SA_SIGINFO)
        sa.sa_sigaction = s.info_handler;
    else
        sa.sa_handler = s.handler;
    sa.sa_flags = s.flags;
    sigemptyset(&sa.sa_mask);
    if (s.blocked != 0) sigaddset(&sa.sa_mask, s.blocked);
    (void)sigaction(s.sig, &sa, nullptr);
}

void install_handlers() {
    for (const handled_signal &s : handled_signals) install_handler(s);
}

void prepare_fresh_signals() {
    (void)reboot(RB_DISABLE_CAD);
    int tty = open(path_tty0, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        (void)ioctl(tty, KDSIGACCEPT, SIGWINCH);
        close(tty);
    } else {
        (void)ioctl(0, KDSIGACCEPT, SIGWINCH);
    }
    for (int sig = 1; sig <= MAX_SIGNAL; sig++) set_disposition(sig, SIG_IGN);
    // An engine's terminal (docker run -t) comes as process 1's controlling terminal: Ctrl-C would
    // signal process 1, and no entry could take the terminal for job control. Given up while
    // every signal is still ignored: the SIGHUP (a re-read) and SIGCONT that the kernel sends to
    // the terminal's foreground group, process 1's own, go nowhere.
    if (in_container()) {
        int own = open(path_tty, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (own >= 0) {
            (void)ioctl(own, TIOCNOTTY);
            close(own);
        }
    }
}
