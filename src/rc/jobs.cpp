/*
 * Runs init scripts as child processes in dependency order and copies what they print to standard
 * output, line by line under their names. The loop in run_scripts blocks SIGCHLD and takes it
 * through a signalfd, so that one poll wakes for output, for an ended child and for the nearest
 * time bound. Failed starts, ended children and overdue scripts go through end_job, which records
 * the outcome and releases the scripts waiting. ask_running stands apart: it forks status calls
 * and polls their pids in short steps.
 */
#include "rc/jobs.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <queue>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/clock.h"
#include "console/paths.h"
#include "rc/limits.h"

namespace {

void write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // a console that takes nothing loses the line, not the run
        done += static_cast<size_t>(n);
    }
}

// One script's output on its way to the console.
struct output {
    std::string name;
    int fd = -1;
    std::string partial;

    void show(const std::string &text) const { write_all(STDOUT_FILENO, output_line(name, text)); }
    // The newline is tested before the length, so a line of exactly 1024 bytes is still shown
    // whole. With 2500 bytes and no newline, two pieces of 1024 are shown and 452 bytes stay in
    // partial.
    void add(const char *data, size_t n) {
        for (size_t i = 0; i < n; i++) {
            if (data[i] == '\n') {
                show(partial);
                partial.clear();
            } else if (partial.size() < output_line_max) {
                partial += data[i];
            } else {
                show(partial);
                partial.assign(1, data[i]);
            }
        }
    }
    // Reads what is there; false at the end (every writer has closed it) or on an error.
    bool pump() {
        char buf[4096];
        for (;;) {
            // The descriptor must be non-blocking: the loop reads until EAGAIN, and on a blocking
            // pipe it would hang here while the script is silent.
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                add(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && errno == EAGAIN;
        }
    }
    // Called when the script's process has ended, perhaps with text still in the pipe that the
    // last poll did not see, hence one more pump. It does not wait for end of file, since a daemon
    // the script started may hold the pipe open for good. A last line without a newline is shown
    // too.
    void finish() {
        if (fd >= 0) {
            (void)pump();
            close(fd);
            fd = -1;
        }
        if (!partial.empty()) show(partial);
        partial.clear();
    }
};

// running is true from a successful launch until end_job. Once it is false, the pid no longer
// matches in the reaping loop, so a script given up at its bound cannot end twice.
struct job {
    pid_t pid = -1;
    double started = 0;
    bool running = false, ended = false;
    output out;
};

pid_t launch(const std::string &name, const char *action, const sigset_t &old_mask, int *read_end) {
    int p[2];
    // Close-on-exec keeps the pipes of other scripts out of this one: an inherited write end would
    // put off their end of file. The copies made by dup2 do not carry the flag and survive the
    // exec.
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    std::string path = std::string(path_init_scripts) + name;
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        // The signal mask outlives execv, so without this the script would run with SIGCHLD
        // blocked.
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        int null = open(path_null, O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        dup2(p[1], STDOUT_FILENO);
        dup2(p[1], STDERR_FILENO);
        if (chdir("/") != 0) _exit(127);
        const char *argv[] = {path.c_str(), action, nullptr};
        execv(path.c_str(), const_cast<char *const *>(argv));
        // Standard error is already the pipe here, so the message reaches the console under the
        // script's name.
        dprintf(STDERR_FILENO, "cannot run %s: %s\n", path.c_str(), strerror(errno));
        _exit(127);
    }
    // While the parent held its own write end, the read end would never report end of file.
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return -1;
    }
    (void)fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    *read_end = p[0];
    return pid;
}

// The output of the scripts left running, shown until they and everything they started close
// it: a process of its own, so that the run ends and the level goes on.
void relay_in_background(std::vector<output> outs) {
    if (outs.empty()) return;
    pid_t pid = fork();
    // Also taken when fork failed: the parent gives up its descriptors either way.
    if (pid != 0) {
        for (output &o : outs) close(o.fd);
        return;
    }
    while (!outs.empty()) {
        std::vector<pollfd> fds;
        for (const output &o : outs) fds.push_back({o.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        // Walked from the back, so that erasing an element moves only those already handled and
        // fds[i] still belongs to outs[i].
        for (size_t i = outs.size(); i-- > 0;) {
            if (fds[i].revents == 0) continue;
            if (!outs[i].pump()) {
                outs[i].finish();
                outs.erase(outs.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    // _exit leaves out the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(0);
}

} // namespace

// A name is reported only for a normal exit with 0; a failed fork, a failed exec (127) or death by
// a signal counts as not running. With a bound of 0 nothing is collected and the set is empty.
std::set<std::string> ask_running(const std::vector<std::string> &names, int bound_seconds) {
    std::set<std::string> running;
    std::vector<pid_t> pids(names.size(), -1);
    for (size_t i = 0; i < names.size(); i++) {
        std::string path = std::string(path_init_scripts) + names[i];
        pids[i] = fork();
        if (pids[i] == 0) {
            int null = open(path_null, O_RDWR);
            for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                if (null >= 0) dup2(null, fd);
            const char *argv[] = {path.c_str(), "status", nullptr};
            execv(path.c_str(), const_cast<char *const *>(argv));
            _exit(127);
        }
    }
    // A status that does not answer in time counts as not running, and is left to end alone.
    constexpr long step_ns = 20 * 1000000L;
    double deadline = monotonic_seconds() + bound_seconds;
    size_t left = 0;
    for (pid_t p : pids) left += p > 0;
    while (left > 0 && monotonic_seconds() < deadline) {
        for (size_t i = 0; i < names.size(); i++) {
            int status = 0;
            // Waits for its own pids one by one, so that no other child of the process is
            // collected here.
            if (pids[i] <= 0 || waitpid(pids[i], &status, WNOHANG) != pids[i]) continue;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) running.insert(names[i]);
            pids[i] = -1;
            left--;
        }
        timespec t{0, step_ns};
        nanosleep(&t, nullptr);
    }
    return running;
}

std::string output_line(const std::string &name, const std::string &text) {
    std::string line = name + ": " + text;
    // Text that ends in CR LF arrives here with the CR still on it; it would send the cursor back
    // to the start of the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line + "\n";
}

// order.waits_for needs an entry for each script, and the numbers in order must be indexes into
// scripts.
std::vector<rc_outcome> run_scripts(const std::vector<rc_script> &scripts, const rc_order &order, const char *action,
                                    const rc_limits &limits) {
    size_t n = scripts.size();
    std::vector<rc_outcome> outcomes(n);
    std::vector<job> jobs(n);
    std::vector<size_t> rank(n), pending(n);
    std::vector<std::vector<size_t>> waiters(n);
    // Turns the sequence round: {2, 0, 1} gives script 2 rank 0, script 0 rank 1 and script 1 rank
    // 2.
    for (size_t k = 0; k < order.sequence.size(); k++) rank[order.sequence[k]] = k;
    for (size_t i = 0; i < n; i++) {
        // If script 3 waits for 0 and 1, pending[3] is 2 and 3 stands in the waiters of both. A
        // repeated entry is counted on both sides, so the count still comes down to 0.
        pending[i] = order.waits_for[i].size();
        for (size_t j : order.waits_for[i]) waiters[j].push_back(i);
        jobs[i].out.name = scripts[i].name;
    }
    // Ready scripts by their place in the one-at-a-time order.
    auto later = [&](size_t a, size_t b) { return rank[a] > rank[b]; };
    // A priority_queue hands out its greatest element, so the comparison is reversed to bring the
    // lowest rank to the top.
    std::priority_queue<size_t, std::vector<size_t>, decltype(later)> ready(later);
    for (size_t i = 0; i < n; i++)
        if (pending[i] == 0) ready.push(i);

    sigset_t child, old_mask;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    // Blocked before the first fork: a signalfd reports only signals that are not delivered in the
    // ordinary way. launch gives the old mask back to the child.
    sigprocmask(SIG_BLOCK, &child, &old_mask);
    int child_fd = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);

    size_t ended = 0, running = 0;
    std::vector<output> background;
    // Waiters are released whatever the outcome, so a failed or overdue script does not stop those
    // that depend on it.
    auto end_job = [&](size_t i, rc_outcome::kind what, int status, bool signalled) {
        job &j = jobs[i];
        j.running = false;
        j.ended = true;
        outcomes[i] = {what, status, signalled, monotonic_seconds() - j.started};
        if (what == rc_outcome::timed_out) {
            // Said at once: the run goes on without it, and the console shows why it still talks.
            write_all(STDOUT_FILENO, "tarnwick-rc: " + scripts[i].name + " " + action + ": not finished after " +
                                         std::to_string(limits.time_bound_seconds) +
                                         " s; left running in the background\n");
            // The copy takes the descriptor and the unfinished line along, so the relay can
            // complete a line begun before the bound.
            background.push_back(j.out);
        } else
            j.out.finish();
        // The descriptor is by now closed by finish or owned by the copy in background; this job
        // must not use it again.
        j.out.fd = -1;
        running--;
        ended++;
        for (size_t w : waiters[i])
            if (--pending[w] == 0) ready.push(w);
    };

    while (ended < n) {
        while (!ready.empty() && running < static_cast<size_t>(limits.at_once)) {
            size_t i = ready.top();
            ready.pop();
            job &j = jobs[i];
            j.started = monotonic_seconds();
            j.pid = launch(scripts[i].name, action, old_mask, &j.out.fd);
            // Counted before the launch is checked, because end_job takes one off for a failed
            // start as well.
            running++;
            if (j.pid < 0) {
                j.out.show(std::string("cannot start the script: ") + strerror(errno));
                end_job(i, rc_outcome::failed, 127, false);
                continue;
            }
            j.running = true;
        }
        std::vector<pollfd> fds{{child_fd, POLLIN, 0}};
        // The first element only fills the signalfd's place, so that owner[k] goes with fds[k];
        // the walk over the outputs starts at 1.
        std::vector<size_t> owner{n};
        double first_deadline = -1;
        for (size_t i = 0; i < n; i++) {
            if (!jobs[i].running) continue;
            double deadline = jobs[i].started + limits.time_bound_seconds;
            if (first_deadline < 0 || deadline < first_deadline) first_deadline = deadline;
            if (jobs[i].out.fd >= 0) {
                fds.push_back({jobs[i].out.fd, POLLIN, 0});
                owner.push_back(i);
            }
        }
        if (running == 0) break; // nothing runs and nothing can start: only after a lost script
        // The added millisecond makes up for the cut fraction: with 0.4 ms left the wait is 1, not
        // 0, and the loop does not spin up to the deadline. A negative value is raised to 0 below,
        // as poll would take it for no limit.
        int wait_ms = static_cast<int>((first_deadline - monotonic_seconds()) * 1000) + 1;
        if (poll(fds.data(), fds.size(), wait_ms < 0 ? 0 : wait_ms) < 0 && errno != EINTR) break;
        for (size_t k = 1; k < fds.size(); k++) {
            output &o = jobs[owner[k]].out;
            if (fds[k].revents != 0 && !o.pump()) {
                // The script may run on after closing its output. Left in the poll set, the closed
                // pipe would wake each poll at once.
                close(o.fd);
                o.fd = -1;
            }
        }
        signalfd_siginfo info;
        // Emptied before waitpid, so that a child ending after this point makes the signalfd
        // readable again. The records themselves are not used: several ends can merge into one
        // SIGCHLD, so the loop below asks until none is left.
        while (read(child_fd, &info, sizeof info) > 0) {}
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            for (size_t i = 0; i < n; i++) {
                if (!jobs[i].running || jobs[i].pid != pid) continue;
                if (WIFSIGNALED(status))
                    end_job(i, rc_outcome::failed, WTERMSIG(status), true);
                else
                    end_job(i, WEXITSTATUS(status) == 0 ? rc_outcome::done : rc_outcome::failed, WEXITSTATUS(status),
                            false);
            }
        }
        // Looked at after the reaping, so a script that ended right at its bound gets its real
        // status.
        double now = monotonic_seconds();
        for (size_t i = 0; i < n; i++)
            if (jobs[i].running && now >= jobs[i].started + limits.time_bound_seconds)
                end_job(i, rc_outcome::timed_out, 0, false);
    }
    if (child_fd >= 0) close(child_fd);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    relay_in_background(background);
    return outcomes;
}
