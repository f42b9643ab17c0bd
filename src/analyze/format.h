// What tarnwick-analyze prints: texts built from the boots, for a terminal, for scripts (JSON)
// and for a browser (SVG). Pure: everything they show comes in through analysis.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analyze/boot_model.h"

struct analysis {
    std::vector<boot_info> boots;
    std::vector<table_entry> table;
    std::vector<std::string> running_ids; // from utmp
    int64_t now;                          // microseconds since the epoch
    int width;                            // columns of the terminal; 0: no terminal, no limit
    bool local_time;                      // dates in local time, else UTC
};

// "850us", "12ms", "4.21s", "3min 12s", "2h 05min".
std::string format_duration(int64_t usec);
std::string format_date(int64_t usec, bool local_time);

std::string summary_text(const analysis &a);
std::string blame_text(const analysis &a);
std::string boots_text(const analysis &a);
std::string summary_json(const analysis &a);
std::string blame_json(const analysis &a);
std::string boots_json(const analysis &a);
std::string plot_svg(const analysis &a);

// The runs blame lists for the last boot, longest first.
std::vector<entry_run> blame_runs(const analysis &a);
// Whether nothing stands for the run's missing start record (process 1's start does, in the
// running boot): its start and duration are not known.
bool start_unknown(const boot_info &b, const entry_run &r);
// How long a run took, or ran until now.
int64_t run_duration(const analysis &a, const boot_info &b, const entry_run &r);
