#include "console/proc_stat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/paths.h"

namespace {

constexpr int STATE_FIELD = 3;
constexpr int PARENT_FIELD = 4;
constexpr int START_FIELD = 22;

bool ends_field(char c) { return c == ' ' || c == '\n' || c == '\0'; }

} // namespace

bool parse_proc_stat(const char *text, proc_stat *out) {
    const char *p = strrchr(text, ')');
    if (p == nullptr) return false;
    p++;
    proc_stat s{};
    for (int field = STATE_FIELD; field <= START_FIELD; field++) {
        // One blank before every field, and no field is empty.
        if (*p != ' ' || ends_field(p[1])) return false;
        p++;
        char *end = nullptr;
        if (field == STATE_FIELD) {
            s.state = *p++;
        } else if (field == PARENT_FIELD) {
            long v = strtol(p, &end, 10);
            if (end == p || v < 0 || v > INT32_MAX) return false;
            s.parent = static_cast<int32_t>(v);
            p = end;
        } else if (field == START_FIELD) {
            if (*p < '0' || *p > '9') return false;
            unsigned long long v = strtoull(p, &end, 10);
            s.start_ticks = static_cast<uint64_t>(v);
            p = end;
        } else {
            p += strcspn(p, " \n");
        }
        if (!ends_field(*p)) return false;
    }
    *out = s;
    return true;
}

bool read_proc_stat(pid_t pid, proc_stat *out) {
    char path[64];
    snprintf(path, sizeof path, path_proc_stat, static_cast<int>(pid));
    FILE *f = fopen(path, "re");
    if (f == nullptr) return false;
    // 52 fields of at most 20 digits and a name of at most 64 bytes.
    char buf[1280];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    return parse_proc_stat(buf, out);
}
