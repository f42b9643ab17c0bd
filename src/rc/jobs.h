// Running the scripts of one run: each as soon as what it waits for has ended, a bounded number
// at once, their output on the console line by line with their names.
#pragma once

#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "rc/order.h"

struct rc_outcome {
    enum kind { done, failed, timed_out } what = done;
    int status = 0; // the exit status, or the signal's number when signalled
    bool signalled = false;
    double seconds = 0;
};

struct rc_limits {
    int at_once;
    int time_bound_seconds;
};

// Runs "/etc/init.d/NAME ACTION" for every script in the order's waits; scripts still running
// after the time bound are left to a background relay that keeps showing their output. Returns
// one outcome per script, by index.
std::vector<rc_outcome> run_scripts(const std::vector<rc_script> &scripts, const rc_order &order, const char *action,
                                    const rc_limits &limits);

// Which of the scripts run: "/etc/init.d/NAME status" exits 0 within the bound, its output
// discarded. All are asked at once.
std::set<std::string> ask_running(const std::vector<std::string> &names, int bound_seconds);

// The console line of a script's output: "name: text".
std::string output_line(const std::string &name, const std::string &text);
