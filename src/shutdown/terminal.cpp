/*
 * Decides from text and numbers alone whether a login record's line may be written to. warn_users
 * first passes the name through safe_line_name; open_terminal then hands the device numbers it
 * found, with the driver list, to terminal_device. Nothing here opens a file or keeps state.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shutdown/commands.h"

// Refuses an empty name, a slash at either end, an empty part and "..": "pts/0" passes, "pts//0"
// and "../sda" do not.
bool safe_line_name(const char *line) {
    size_t len = strlen(line);
    if (len == 0 || line[0] == '/' || line[len - 1] == '/') return false;
    for (const char *part = line; *part;) {
        size_t n = strcspn(part, "/");
        if (n == 0 || (n == 2 && part[0] == '.' && part[1] == '.')) return false;
        part += n;
        if (*part == '/') ++part;
    }
    return true;
}

// The types of tty drivers that are no terminal of a user: a pty's master side (opening /dev/ptmx
// makes a new pair) and /dev/tty, which means the opener's own terminal.
static bool user_terminal_type(const char *node, const char *type) {
    if (strcmp(type, "pty:master") == 0) return false;
    if (strcmp(type, "system") == 0 && strcmp(node, "/dev/ptmx") == 0) return false;
    if (strcmp(type, "system:/dev/tty") == 0) return false;
    return true;
}

bool terminal_device(unsigned major, unsigned minor, const char *drivers) {
    for (const char *line = drivers; *line;) {
        const char *end = strchr(line, '\n');
        size_t n = end ? static_cast<size_t>(end - line) : strlen(line);
        char text[256];
        // A line of 256 bytes or more is skipped whole rather than parsed cut short.
        if (n < sizeof text) {
            memcpy(text, line, n);
            text[n] = '\0';
            char node[64], minors[64], type[64];
            unsigned drv_major;
            if (sscanf(text, "%*63s %63s %u %63s %63s", node, &drv_major, minors, type) == 4 && drv_major == major) {
                char *dash = nullptr;
                unsigned long low = strtoul(minors, &dash, 10);
                // A single number is a range of one: "64-255" gives 64 to 255, "1" gives 1 to 1.
                unsigned long high = *dash == '-' ? strtoul(dash + 1, nullptr, 10) : low;
                if (minor >= low && minor <= high && user_terminal_type(node, type)) return true;
            }
        }
        line += n;
        if (*line == '\n') ++line;
    }
    return false;
}
