// sandbox_run INITTAB [WORD...]: boots init as process 1 of a throw-away namespace sandbox with
// INITTAB as its /etc/inittab and the caller's terminal as its console. Every byte the sandbox
// writes to its console is copied to standard output; every key typed goes to the console. Ctrl-]
// ends it: process 1 and everything it started die with their namespace, which takes the mounts
// with it, and the scratch root is removed. The commands that come with init are in the sandbox's
// /sbin, so that a name typed there runs the project's program, not the machine's of that name.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "sandbox.h"

namespace {

constexpr char key_quit = 0x1d; // Ctrl-]

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

void write_out(const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void say(const char *text) { write_out(text, strlen(text)); }

// The caller's terminal in raw mode for as long as the relay runs, restored on every way out.
class raw_terminal {
public:
    raw_terminal() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        struct termios raw = saved_;
        cfmakeraw(&raw);
        active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
    }
    ~raw_terminal() {
        if (active_) (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    raw_terminal(const raw_terminal &) = delete;
    raw_terminal &operator=(const raw_terminal &) = delete;

private:
    struct termios saved_ {};
    bool active_ = false;
};

bool read_whole(const char *file, std::string &out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// The programs beside init, in the sandbox's /sbin under the names the package gives them. The
// machine's /usr is the sandbox's, read-only: the checker and the analyzer, which the package puts
// under /usr, are in /sbin too. Process 1's PATH (/bin:/usr/bin:/sbin:/usr/sbin) looks there before
// /usr/sbin, where the machine's own shutdown, runlevel and telinit are.
bool install_commands(Sandbox &sb) {
    struct program {
        const char *binary, *name;
    };
    for (program p : {program{SHUTDOWN_BINARY, "shutdown"}, program{RUNLEVEL_BINARY, "runlevel"},
                      program{INITTAB_CHECK_BINARY, "inittab-check"}, program{ANALYZE_BINARY, "tarnwick-analyze"}}) {
        std::string bytes;
        if (!read_whole(p.binary, bytes)) {
            fprintf(stderr, "sandbox_run: cannot read %s: %s\n", p.binary, strerror(errno));
            return false;
        }
        sb.write_file(std::string("/sbin/") + p.name, bytes, 0755);
    }
    struct alias {
        const char *name, *target;
    };
    for (alias a : {alias{"halt", "shutdown"}, alias{"poweroff", "shutdown"}, alias{"reboot", "shutdown"},
                    alias{"telinit", "init"}}) {
        if (symlink(a.target, sb.path(std::string("/sbin/") + a.name).c_str()) != 0) {
            fprintf(stderr, "sandbox_run: cannot link /sbin/%s: %s\n", a.name, strerror(errno));
            return false;
        }
    }
    return true;
}

// Relays the terminal to the console until Ctrl-], end of input, a stop signal, or the end of
// process 1. Returns a line that says why it ended.
const char *relay(Sandbox &sb) {
    bool input_open = true;
    while (!stop_requested) {
        if (!sb.running()) return "process 1 ended";
        pollfd in = {STDIN_FILENO, POLLIN, 0};
        int ready = poll(&in, input_open ? 1 : 0, 200);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return "poll failed";
        }
        if (ready == 0) continue;
        char buf[4096];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Input ended (a pipe, say): keep showing the console until a signal ends us.
            input_open = false;
            continue;
        }
        const char *quit = static_cast<const char *>(memchr(buf, key_quit, static_cast<size_t>(n)));
        size_t keep = quit ? static_cast<size_t>(quit - buf) : static_cast<size_t>(n);
        if (keep > 0) sb.type(std::string(buf, keep));
        if (quit) return "Ctrl-] pressed";
    }
    return "stopped by a signal";
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        fprintf(argc < 2 ? stderr : stdout, "Usage: %s INITTAB [KERNEL-WORD...]\n", argv[0]);
        return argc < 2 ? 2 : 0;
    }
    std::string why = Sandbox::unavailable_reason();
    if (!why.empty()) {
        fprintf(stderr, "sandbox_run: cannot boot a sandbox here: %s\n", why.c_str());
        return 1;
    }
    std::string table;
    if (!read_whole(argv[1], table)) {
        fprintf(stderr, "sandbox_run: cannot read %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    std::vector<std::string> words(argv + 2, argv + argc);

    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) (void)sigaction(sig, &sa, nullptr);

    const char *reason = nullptr;
    {
        Sandbox sb;
        if (sb.root().empty()) {
            fprintf(stderr, "sandbox_run: cannot make a scratch root\n");
            return 1;
        }
        sb.write_inittab(table);
        if (!install_commands(sb)) return 1;
        sb.on_console([](const char *data, size_t len) { write_out(data, len); });
        std::string banner = "[sandbox: booting init as process 1 in " + sb.root() + "; press Ctrl-] to end]\r\n";
        say(banner.c_str());
        raw_terminal raw;
        if (!sb.boot(words)) {
            reason = "boot failed";
        } else {
            reason = relay(sb);
        }
        sb.on_console(nullptr);
    } // the sandbox ends here: its processes, its mounts and its scratch root are gone
    std::string last = std::string("\r\n[sandbox: ") + reason + "; everything it started has ended]\n";
    say(last.c_str());
    return strcmp(reason, "boot failed") == 0 ? 1 : 0;
}
