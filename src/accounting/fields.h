// Building the common part of a utmp/wtmp record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utmp.h>

// The kernel's release into ut_host, as the records of boot, of each process and of shutdown carry
// it (`last` shows it). Asked of the kernel once per process: it cannot change under a running one.
void put_kernel_release(utmp *ut);

// A zeroed record with type, pid, id, user, the time of now and, unless line is nullptr, the line.
void build_record(utmp *ut, const char *user, const char *id, int32_t pid, int type, const char *line);
