#include "rc/plan.h"

#include <algorithm>

namespace {

bool has_link(const std::vector<rc_link> &links, char kind, const std::string &name) {
    return std::any_of(links.begin(), links.end(), [&](const rc_link &l) { return l.kind == kind && l.name == name; });
}

void add_sorted(std::vector<std::string> &list, const std::string &name) {
    auto at = std::lower_bound(list.begin(), list.end(), name);
    if (at == list.end() || *at != name) list.insert(at, name);
}

} // namespace

std::optional<rc_link> parse_link_name(const std::string &entry) {
    if (entry.size() < 4 || (entry[0] != 'S' && entry[0] != 'K')) return std::nullopt;
    if (entry[1] < '0' || entry[1] > '9' || entry[2] < '0' || entry[2] > '9') return std::nullopt;
    rc_link l;
    l.kind = entry[0];
    l.name = entry.substr(3);
    if (l.name.find('/') != std::string::npos || l.name[0] == '.') return std::nullopt;
    return l;
}

rc_plan plan_level(char level, char previous, const std::vector<rc_link> &links,
                   const std::vector<rc_link> &previous_links, const std::set<std::string> &started,
                   const std::set<std::string> &running) {
    rc_plan p;
    bool boot = level == 'S';
    bool end = level == '0' || level == '6';
    // At boot, or after it ('N', 'S'), no level before had S links of its own to skip.
    bool previous_is_level = previous >= '1' && previous <= '9';
    for (const rc_link &l : links) {
        if (l.kind == 'K' && !boot) {
            bool was_started = started.count(l.name) != 0 || running.count(l.name) != 0 ||
                               (previous_is_level && has_link(previous_links, 'S', l.name));
            if (end || was_started) add_sorted(p.stop, l.name);
        }
    }
    for (const rc_link &l : links) {
        if (l.kind != 'S' || end) continue;
        // What this runner started and has not stopped: an S link of the level before may be
        // newer than the level (update-rc.d enable), or its script stopped by hand since.
        bool already = !boot && started.count(l.name) != 0;
        // A K link beside the S link is a stop: the script does not start again in this level.
        if (!already && !std::binary_search(p.stop.begin(), p.stop.end(), l.name)) add_sorted(p.start, l.name);
    }
    return p;
}

std::vector<std::string> stops_to_ask(char level, const std::vector<rc_link> &links, const rc_plan &plan) {
    std::vector<std::string> names;
    if (level == 'S' || level == '0' || level == '6') return names;
    for (const rc_link &l : links)
        if (l.kind == 'K' && !std::binary_search(plan.stop.begin(), plan.stop.end(), l.name)) add_sorted(names, l.name);
    return names;
}
