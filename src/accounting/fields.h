// Building the common part of a utmp/wtmp record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utmp.h>

// Copies at most size bytes of text, padding with NULs; a text that fills the field keeps no NUL.
void copy_field(char *field, size_t size, const char *text);

// A zeroed record with type, pid, id, user, the time of now and, unless line is nullptr, the line.
void build_record(utmp *ut, const char *user, const char *id, int32_t pid, int type, const char *line);
