// What the runner reads from and keeps on the machine: the scripts and their links, the scripts
// it started, the table's supervised daemons, and the system log.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rc/order.h"
#include "rc/plan.h"

// Every script of /etc/init.d with its header, in name order (backups and dpkg's leftovers apart).
std::vector<rc_script> read_scripts();

// The links of a level's folder, /etc/rcL.d; none when it is missing.
std::vector<rc_link> read_links(char level);

// Whether /etc/init.d/NAME is a file the runner can execute.
bool script_runs(const std::string &name);

// The scripts the runner started and has not stopped since the boot.
std::set<std::string> read_started();
void write_started(const std::set<std::string> &names);

// The levels whose respawn entries count as supervising a daemon for a run of level (after
// previous): the level itself, the level left, and at boot the default level.
std::string supervising_levels(char level, char previous);

// The system facilities that the table's respawn entries of levels give ($syslog for a system
// logger).
name_list table_facilities(const std::string &levels);

// Waits up to seconds for the system logger to listen at /dev/log; whether it does.
bool wait_for_log(int seconds);

// Sends (priority, text) records to the system log; while nothing listens at /dev/log they are
// kept, and the next run sends them first.
void log_records(const std::vector<std::pair<int, std::string>> &records);
