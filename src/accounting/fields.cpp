#include "accounting/fields.h"

#include <cstring>
#include <sys/time.h>

void copy_field(char *field, size_t size, const char *text) {
    memset(field, 0, size);
    if (text != nullptr) memcpy(field, text, strnlen(text, size));
}

void build_record(utmp *ut, const char *user, const char *id, int32_t pid, int type, const char *line) {
    memset(ut, 0, sizeof *ut);
    ut->ut_type = static_cast<short>(type);
    ut->ut_pid = pid;
    copy_field(ut->ut_id, sizeof ut->ut_id, id);
    copy_field(ut->ut_user, sizeof ut->ut_user, user);
    if (line != nullptr) copy_field(ut->ut_line, sizeof ut->ut_line, line);
    timeval now{};
    gettimeofday(&now, nullptr);
    ut->ut_tv.tv_sec = static_cast<int32_t>(now.tv_sec);
    ut->ut_tv.tv_usec = static_cast<int32_t>(now.tv_usec);
}
