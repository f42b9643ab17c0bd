#include "rc/order.h"

#include <algorithm>
#include <functional>
#include <queue>

namespace {

// Scripts that make a facility, by the names they go by on Debian. $local_fs has none: the table's
// rc.sysinit mounts the local file systems before any script runs.
struct facility_makers {
    const char *facility;
    std::vector<const char *> names;
};
const std::vector<facility_makers> &makers() {
    static const std::vector<facility_makers> table = {
        {"$network", {"networking", "ifupdown", "network-manager"}},
        {"$remote_fs", {"mountnfs", "mountnfs-bootclean"}},
        {"$named", {"named", "bind9", "unbound", "dnsmasq", "networking", "ifupdown", "network-manager"}},
        {"$portmap", {"rpcbind", "portmap"}},
        {"$syslog", {"rsyslog", "syslog-ng", "sysklogd", "syslogd"}},
        {"$time", {"hwclock", "hwclock.sh", "ntp", "ntpsec", "chrony", "openntpd"}},
    };
    return table;
}

bool contains(const name_list &list, const std::string &name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool provides(const rc_script &s, const std::string &name) {
    if (name == s.name || contains(provided_names(s.name, s.header), name)) return true;
    if (!is_facility(name)) return false;
    name_list f = facilities_of(s);
    return contains(f, name);
}

std::string join(const std::vector<rc_script> &scripts, const std::vector<size_t> &ids) {
    std::string text;
    for (size_t id : ids) text += (text.empty() ? "" : " -> ") + scripts[id].name;
    return text;
}

// Kahn's algorithm, smallest index first; the indices left over are in or behind a cycle.
std::vector<size_t> topological(const std::vector<std::vector<size_t>> &waits_for, std::vector<bool> &placed) {
    size_t n = waits_for.size();
    std::vector<size_t> pending(n);
    std::vector<std::vector<size_t>> waiters(n);
    for (size_t i = 0; i < n; i++) {
        pending[i] = waits_for[i].size();
        for (size_t j : waits_for[i]) waiters[j].push_back(i);
    }
    std::priority_queue<size_t, std::vector<size_t>, std::greater<>> free;
    for (size_t i = 0; i < n; i++)
        if (pending[i] == 0) free.push(i);
    std::vector<size_t> order;
    placed.assign(n, false);
    while (!free.empty()) {
        size_t i = free.top();
        free.pop();
        order.push_back(i);
        placed[i] = true;
        for (size_t w : waiters[i])
            if (--pending[w] == 0) free.push(w);
    }
    return order;
}

// One cycle among the scripts not placed: from the first of them, follow the first unplaced
// script each waits for until one comes round again.
std::vector<size_t> find_cycle(const std::vector<std::vector<size_t>> &waits_for, const std::vector<bool> &placed) {
    size_t n = waits_for.size();
    size_t at = n;
    for (size_t i = 0; i < n && at == n; i++)
        if (!placed[i]) at = i;
    std::vector<size_t> path;
    std::vector<size_t> seen_at(n, n);
    while (seen_at[at] == n) {
        seen_at[at] = path.size();
        path.push_back(at);
        size_t next = n;
        for (size_t j : waits_for[at])
            if (!placed[j] && j < next) next = j;
        at = next; // an unplaced script always waits for another unplaced one
    }
    return {path.begin() + static_cast<std::ptrdiff_t>(seen_at[at]), path.end()};
}

} // namespace

bool is_facility(const std::string &name) { return name.size() > 1 && name[0] == '$'; }

name_list system_facilities() {
    return {"$local_fs", "$remote_fs", "$network", "$named", "$time",
            // The steps that Debian's own boot and shutdown scripts are named for, done here by
            // the table's rc.sysinit (file systems, kernel file systems, host name) and rc.stop
            // (signals, unmounts, the end), which run before and after every runner. The kernel
            // seeds its random pool itself (urandom).
            "mountkernfs", "mountdevsubfs", "checkroot", "checkroot-bootclean", "checkfs", "mountall",
            "mountall-bootclean", "hostname", "urandom", "bootmisc", "sendsigs", "umountnfs", "umountfs", "umountroot",
            "halt", "reboot"};
}

name_list facilities_of(const rc_script &s) {
    name_list out;
    name_list names = provided_names(s.name, s.header);
    names.push_back(s.name);
    for (const facility_makers &m : makers()) {
        bool maker = false;
        for (const char *n : m.names) maker = maker || contains(names, n);
        if (maker || contains(names, m.facility) || contains(s.header.start_before, m.facility))
            out.emplace_back(m.facility);
    }
    for (const std::string &n : names)
        if (is_facility(n) && !contains(out, n)) out.push_back(n);
    for (const std::string &n : s.header.start_before)
        if (is_facility(n) && !contains(out, n)) out.push_back(n);
    return out;
}

rc_order order_scripts(const std::vector<rc_script> &scripts, rc_action action, const rc_context &context) {
    size_t n = scripts.size();
    rc_order r;
    r.waits_for.assign(n, {});
    bool starting = action == rc_action::start;
    const char *verb = starting ? "start" : "stop";

    auto makers_of = [&](size_t self, const std::string &name) {
        std::vector<size_t> ids;
        for (size_t j = 0; j < n; j++)
            if (j != self && scripts[j].header.present && provides(scripts[j], name)) ids.push_back(j);
        return ids;
    };
    auto missing = [&](size_t i, const std::string &name) {
        if (context.ready.count(name) || context.on_machine.count(name)) return;
        r.reports.push_back(scripts[i].name + ": " + verb + " needs " + name +
                            ", which nothing provides; it runs without it");
    };

    std::vector<bool> wants_all(n, false);
    size_t last_plain = n; // the previous script without a header
    for (size_t i = 0; i < n; i++) {
        const lsb_header &h = scripts[i].header;
        if (!h.present) {
            for (size_t j = 0; j < n; j++)
                if (scripts[j].header.present) r.waits_for[i].push_back(j);
            if (last_plain != n) r.waits_for[i].push_back(last_plain);
            last_plain = i;
            continue;
        }
        const name_list &required = starting ? h.required_start : h.required_stop;
        const name_list &should = starting ? h.should_start : h.should_stop;
        for (const name_list *list : {&required, &should}) {
            for (const std::string &name : *list) {
                if (name == "$all") {
                    wants_all[i] = starting;
                    continue;
                }
                std::vector<size_t> ids = makers_of(i, name);
                if (ids.empty() && list == &required && !provides(scripts[i], name)) missing(i, name);
                // Starting waits for what it needs; stopping goes first, before what it needs.
                for (size_t j : ids) (starting ? r.waits_for[i] : r.waits_for[j]).push_back(starting ? j : i);
            }
        }
        if (starting) {
            // Before a script, or before a facility comes up: its makers wait, except those that
            // only join it by an X-Start-Before of their own (they go beside this one). The
            // facility's users wait for this script as for any of its makers.
            for (const std::string &name : h.start_before)
                for (size_t j : makers_of(i, name))
                    if (!is_facility(name) || !contains(scripts[j].header.start_before, name))
                        r.waits_for[j].push_back(i);
        } else {
            for (const std::string &name : h.stop_after)
                for (size_t j : makers_of(i, name)) r.waits_for[i].push_back(j);
        }
    }
    for (size_t i = 0; i < n; i++) {
        if (!wants_all[i]) continue;
        for (size_t j = 0; j < n; j++)
            if (j != i && scripts[j].header.present && !wants_all[j]) r.waits_for[i].push_back(j);
    }
    for (std::vector<size_t> &w : r.waits_for) {
        std::sort(w.begin(), w.end());
        w.erase(std::unique(w.begin(), w.end()), w.end());
    }

    std::vector<bool> placed;
    for (;;) {
        r.sequence = topological(r.waits_for, placed);
        if (r.sequence.size() == n) break;
        std::vector<size_t> cycle = find_cycle(r.waits_for, placed);
        // Rotate so that the cycle starts at its first script in name order: the one that gives way.
        std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
        size_t breaker = cycle.front(), waited = cycle.size() > 1 ? cycle[1] : cycle.front();
        std::vector<size_t> shown = cycle;
        shown.push_back(breaker);
        r.reports.push_back(std::string("dependency cycle ") + join(scripts, shown) + " (each " + verb +
                            "s after the next); " + scripts[breaker].name + " " + verb + "s without waiting for " +
                            scripts[waited].name);
        std::vector<size_t> &w = r.waits_for[breaker];
        w.erase(std::find(w.begin(), w.end(), waited));
    }
    return r;
}
