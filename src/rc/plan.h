// What a level change runs: which scripts stop and which start, from the links of the level's
// folder (/etc/rcN.d) and of the level before. Pure.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

struct rc_link {
    char kind = 'S';  // 'S' (start in this level) or 'K' (stop)
    std::string name; // the script's name in /etc/init.d
};

// A folder entry such as "S01nginx" or "K01nginx": S or K, two digits, the name. Nothing for any
// other entry (README, a name without its digits).
std::optional<rc_link> parse_link_name(const std::string &entry);

struct rc_plan {
    std::vector<std::string> stop;  // in name order
    std::vector<std::string> start; // in name order
};

// level is one of "S0123456" (7, 8 and 9 act as 2 to 5 do), previous the level before ('N' at
// boot). The boot (S) starts every S link; levels 0 and 6 stop every K link; any other level
// stops each K link's script that runs (its status said so), was started, or had an S link in
// the previous level (it was started there: by the level, or by its package), then starts each S
// link's script that it did not start before (a script that runs already starts again: a start
// of a running service succeeds).
rc_plan plan_level(char level, char previous, const std::vector<rc_link> &links,
                   const std::vector<rc_link> &previous_links, const std::set<std::string> &started,
                   const std::set<std::string> &running = {});

// The K links' scripts of a level change whose stop hangs on whether they run: those the plan
// does not stop for another reason. None at boot and in 0 and 6.
std::vector<std::string> stops_to_ask(char level, const std::vector<rc_link> &links, const rc_plan &plan);
