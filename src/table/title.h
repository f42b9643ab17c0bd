// The process title written over process 1's own argument strings (title_area, title_len of the
// runtime state): it shows the phase and the runlevel, which the events below entry/ change.
#pragma once

void set_title(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
