// The order of one run's scripts from their headers: which script waits for which, and one order
// that honours every wait (the order of a run one script at a time). Pure.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "rc/lsb_header.h"

enum class rc_action { start, stop };

struct rc_script {
    std::string name; // the file's name in /etc/init.d
    lsb_header header;
};

// What holds apart from the scripts of the run.
struct rc_context {
    // Names and facilities already there: the system's own, the daemons the table supervises,
    // the scripts of earlier runs.
    std::set<std::string> ready;
    // Every name and facility some script of /etc/init.d provides (a dependency on anything else
    // that is not ready is missing).
    std::set<std::string> on_machine;
};

struct rc_order {
    std::vector<std::vector<size_t>> waits_for; // for each script, the indices it waits for
    std::vector<size_t> sequence;               // every index once, each after what it waits for
    std::vector<std::string> reports;           // missing dependencies and broken cycles
};

// scripts are in name order (the order of ties, and of the scripts without a header, which run
// after all others, one after another). A cycle is broken at the first script of it in name
// order, which then stops waiting for the script before it in the cycle.
rc_order order_scripts(const std::vector<rc_script> &scripts, rc_action action, const rc_context &context);

// The system facilities ($network, $syslog, ...) a script counts towards, from its name, its
// Provides and its X-Start-Before.
name_list facilities_of(const rc_script &script);

// What holds whenever a runner runs: rc.sysinit has mounted the file systems before the first
// run, the kernel keeps the time, the network comes up from the table's own devices step when no
// script brings it; and the boot and shutdown steps of Debian's own scripts that the table's
// scripts do.
name_list system_facilities();

// Whether a name is a system facility ($ and a word).
bool is_facility(const std::string &name);
