// What a container's process 1 says at start when something its users rely on cannot work: a
// table with nothing to run and no terminal for the shell that stands in, accounting files it
// cannot write.
#pragma once

// The exit status of a container that has nothing to run.
constexpr int CONTAINER_NO_TABLE_STATUS = 1;

// After the first load of the table: in a container with no entry from the inittab (a missing
// or empty file) and no terminal on the console, says so and ends process 1.
void end_container_without_table();
// After the fresh start's empty utmp failed with err: in a container, says once what is lost.
void report_unwritable_accounting(int err);
