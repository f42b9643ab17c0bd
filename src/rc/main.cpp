// tarnwick-rc LEVEL: runs Debian's init scripts for a level, as the table asks (a child of
// process 1 like any entry). At boot (S) every script linked in /etc/rcS.d starts; entering 1 to
// 5 stops the K links' scripts that were started and starts the S links' scripts that were not;
// 0 and 6 stop every K link's script. The order comes from the scripts' headers; scripts run in
// parallel where it allows, each one's output on the console with its name.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "console/clock.h"
#include "rc/jobs.h"
#include "rc/limits.h"
#include "rc/machine.h"
#include "services/supervised.h"

namespace {

using records = std::vector<std::pair<int, std::string>>;

void say(records &log, int priority, const std::string &text, bool on_console) {
    if (on_console) {
        std::string line = "tarnwick-rc: " + text + "\n";
        (void)!write(STDOUT_FILENO, line.data(), line.size());
    }
    log.emplace_back(priority, text);
}

int usage() {
    fprintf(stderr, "usage: tarnwick-rc [-j SCRIPTS_AT_ONCE] [-t SECONDS] LEVEL   (LEVEL: S or 0 to 6)\n");
    return 2;
}

std::string seconds_text(double s) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f s", s);
    return buf;
}

// The scripts of one list that run: each present and executable, and not the script of a daemon
// that the table supervises.
std::vector<rc_script> runnable(const std::vector<std::string> &names, const std::vector<rc_script> &all,
                                const std::string &levels, rc_context &context, records &log) {
    std::vector<rc_script> out;
    for (const std::string &name : names) {
        const rc_script *found = nullptr;
        for (const rc_script &s : all)
            if (s.name == name) found = &s;
        if (found == nullptr || !script_runs(name)) {
            say(log, LOG_WARNING, name + ": its link names no executable /etc/init.d/" + name + "; skipped", true);
            continue;
        }
        supervised_daemon d{};
        if (find_supervised_in(name.c_str(), levels.c_str(), &d)) {
            say(log, LOG_INFO, name + ": its daemon is entry " + d.id + " of /etc/inittab; the script is skipped",
                true);
            for (const std::string &p : provided_names(name, found->header)) context.ready.insert(p);
            for (const std::string &f : facilities_of(*found)) context.ready.insert(f);
            continue;
        }
        out.push_back(*found);
    }
    return out;
}

// One run of scripts with one action; the names it ran, by outcome.
std::vector<rc_outcome> run(const std::vector<rc_script> &scripts, rc_action action, const rc_context &context,
                            const rc_limits &limits, records &log) {
    const char *verb = action == rc_action::start ? "start" : "stop";
    rc_order order = order_scripts(scripts, action, context);
    for (const std::string &r : order.reports) say(log, LOG_WARNING, r, true);
    std::vector<rc_outcome> outcomes = run_scripts(scripts, order, verb, limits);
    for (size_t i = 0; i < scripts.size(); i++) {
        const rc_outcome &o = outcomes[i];
        std::string head = scripts[i].name + " " + verb + ": ";
        if (o.what == rc_outcome::done) {
            say(log, LOG_INFO, head + "done in " + seconds_text(o.seconds), false);
        } else if (o.what == rc_outcome::timed_out) {
            say(log, LOG_WARNING,
                head + "not finished after " + std::to_string(limits.time_bound_seconds) +
                    " s; left running in the background",
                false); // the console had it when it happened
        } else {
            std::string why = o.signalled ? "killed by signal " + std::to_string(o.status)
                                          : "failed with exit status " + std::to_string(o.status);
            say(log, LOG_ERR, head + why + " after " + seconds_text(o.seconds), true);
        }
    }
    return outcomes;
}

bool number_arg(const char *text, int *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 100000) return false;
    *out = static_cast<int>(v);
    return true;
}

// What the level's run stops and starts: the plan from the links, with the K links' scripts that
// run asked for their status.
rc_plan plan_for(char level, char previous, const std::set<std::string> &started, const std::string &levels) {
    std::vector<rc_link> links = read_links(level);
    std::vector<rc_link> previous_links;
    if (previous >= '1' && previous <= '9') previous_links = read_links(previous);
    rc_plan plan = plan_level(level, previous, links, previous_links, started);
    std::vector<std::string> ask;
    for (const std::string &name : stops_to_ask(level, links, plan)) {
        supervised_daemon d{};
        if (script_runs(name) && !find_supervised_in(name.c_str(), levels.c_str(), &d)) ask.push_back(name);
    }
    if (!ask.empty())
        plan = plan_level(level, previous, links, previous_links, started, ask_running(ask, status_bound_seconds));
    return plan;
}

// What holds apart from the run's scripts: the system's facilities, the table's daemons', and
// those of the scripts started earlier; and what the machine's scripts could provide.
rc_context context_for(const std::vector<rc_script> &all, const std::set<std::string> &started,
                       const name_list &from_table) {
    rc_context context;
    for (const std::string &f : system_facilities()) context.ready.insert(f);
    for (const std::string &f : from_table) context.ready.insert(f);
    for (const rc_script &s : all) {
        bool earlier = started.count(s.name) != 0;
        name_list names = provided_names(s.name, s.header);
        for (const std::string &f : facilities_of(s)) names.push_back(f);
        for (const std::string &n : names) {
            context.on_machine.insert(n);
            if (earlier) context.ready.insert(n);
        }
    }
    return context;
}

bool needs_syslog(const std::vector<rc_script> &scripts) {
    for (const rc_script &s : scripts)
        for (const name_list *l : {&s.header.required_start, &s.header.should_start})
            if (std::find(l->begin(), l->end(), "$syslog") != l->end()) return true;
    return false;
}

} // namespace

int main(int argc, char **argv) {
    // The words: the bounds, the level, and the level before from process 1's PREVLEVEL.
    rc_limits limits{scripts_at_once, script_time_bound_seconds};
    int opt;
    while ((opt = getopt(argc, argv, "j:t:")) != -1) {
        if (opt == 'j' && number_arg(optarg, &limits.at_once)) continue;
        if (opt == 't' && number_arg(optarg, &limits.time_bound_seconds)) continue;
        return usage();
    }
    if (optind + 1 != argc || strlen(argv[optind]) != 1 || strchr("S0123456789s", argv[optind][0]) == nullptr)
        return usage();
    char level = argv[optind][0] == 's' ? 'S' : argv[optind][0];
    const char *prev_env = getenv("PREVLEVEL");
    char previous = prev_env != nullptr && prev_env[0] != '\0' ? prev_env[0] : 'N';
    // Process 1 gives its children no PATH of its own; the scripts expect the usual one.
    (void)setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 0);

    // What to run, and what holds already.
    double began = monotonic_seconds();
    records log;
    std::vector<rc_script> all = read_scripts();
    std::set<std::string> started = read_started();
    std::string levels = supervising_levels(level, previous);
    rc_plan plan = plan_for(level, previous, started, levels);
    name_list from_table = table_facilities(levels);
    rc_context context = context_for(all, started, from_table);
    // In levels 1 to 5 process 1 has just started the table's logger: what needs it waits until
    // it listens. In 0 and 6 it has already been stopped.
    bool logger_due =
        level >= '1' && level <= '5' && std::find(from_table.begin(), from_table.end(), "$syslog") != from_table.end();

    // The stops, then the starts; the list of started scripts is kept before the starts run, so
    // that a start cut short is stopped later.
    size_t failed = 0;
    std::vector<rc_script> stops = runnable(plan.stop, all, levels, context, log);
    for (const rc_outcome &o : run(stops, rc_action::stop, context, limits, log)) failed += o.what != rc_outcome::done;
    for (const rc_script &s : stops) started.erase(s.name);
    if (!stops.empty()) write_started(started);
    std::vector<rc_script> starts = runnable(plan.start, all, levels, context, log);
    for (const rc_script &s : starts) started.insert(s.name);
    if (!starts.empty()) write_started(started);
    if (logger_due && needs_syslog(starts)) {
        (void)wait_for_log(logger_wait_seconds);
        logger_due = false; // waited once; the end does not wait again
    }
    for (const rc_outcome &o : run(starts, rc_action::start, context, limits, log))
        failed += o.what != rc_outcome::done;

    // The summary, and every record to the system log.
    if (!stops.empty() || !starts.empty()) {
        std::string summary = std::string("level ") + level + ": " + std::to_string(stops.size()) + " stopped, " +
                              std::to_string(starts.size()) + " started, " + std::to_string(failed) + " not done, in " +
                              seconds_text(monotonic_seconds() - began) + " (" + std::to_string(limits.at_once) +
                              " at once)";
        say(log, LOG_INFO, summary, true);
    }
    if (logger_due) (void)wait_for_log(logger_wait_seconds);
    log_records(log);
    return 0;
}
