/*
 * Fills utmp records in place: build_record wipes the whole record before setting the common
 * fields, so put_kernel_release must run after it or its ut_host is lost.
 */
#include "accounting/fields.h"

#include <cstring>
#include <ctime>
#include <sys/utsname.h>

#include "console/text_copy.h"

// A re-executed image asks again; a new kernel means a new boot.
static const char *kernel_release() {
    static char release[sizeof(utsname{}.release)];
    static bool asked = false;
    if (!asked) {
        utsname names;
        // When uname fails, release keeps its static zeros and asked is still set, so ut_host
        // stays empty for the life of the process.
        if (uname(&names) == 0) memcpy(release, names.release, sizeof release);
        release[sizeof release - 1] = '\0';
        asked = true;
    }
    return release;
}

void put_kernel_release(utmp *ut) {
    copy_text(ut->ut_host, sizeof ut->ut_host, kernel_release(), text_end::field_width);
}

void build_record(utmp *ut, const char *user, const char *id, int32_t pid, int type, const char *line) {
    memset(ut, 0, sizeof *ut);
    ut->ut_type = static_cast<short>(type);
    ut->ut_pid = pid;
    copy_text(ut->ut_id, sizeof ut->ut_id, id, text_end::field_width);
    copy_text(ut->ut_user, sizeof ut->ut_user, user, text_end::field_width);
    // Without a line, the zeros from memset remain.
    if (line != nullptr) copy_text(ut->ut_line, sizeof ut->ut_line, line, text_end::field_width);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    ut->ut_tv.tv_sec = static_cast<int32_t>(now.tv_sec);
    // Whole microseconds, rounded down: 1999 ns gives 1.
    ut->ut_tv.tv_usec = static_cast<int32_t>(now.tv_nsec / 1000);
}
