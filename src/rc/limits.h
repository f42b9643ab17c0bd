// The runner's bounds, each in one place (the table's lines may override them with -t and -j).
#pragma once

// A script that has not finished after this many seconds is reported and left running in the
// background, and the level goes on without it.
constexpr int script_time_bound_seconds = 90;
// Scripts running at once: most of a script's time is spent waiting for its daemon, not on a CPU.
constexpr int scripts_at_once = 8;
// The longest line of a script's output shown as one line; a longer one is cut into pieces.
constexpr size_t output_line_max = 1024;
// How long a level's run waits for the table's system logger to listen before the scripts that
// need $syslog start, and before it sends its own records.
constexpr int logger_wait_seconds = 10;
// How long a level change waits for a script's status, which tells whether its K link stops it.
constexpr int status_bound_seconds = 5;
