#include "accounting/accounting.h"
void record_event(const char *, const char *, int32_t, int, const char *) {}
void write_utmp_entry(const char *, const char *, int32_t, int, const char *, char *) {}
void write_wtmp_entry(const char *, const char *, int32_t, int, const char *) {}
