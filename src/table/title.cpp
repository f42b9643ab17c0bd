#include "table/title.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "table/table.h"

void set_title(const char *fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (title_len <= 2 || title_area == nullptr) return;
    memset(title_area, 0, static_cast<size_t>(title_len));
    strncpy(title_area, text, static_cast<size_t>(title_len - 1));
}
