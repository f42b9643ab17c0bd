// The process title written over process 1's own argument strings.
#pragma once

void set_title(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
