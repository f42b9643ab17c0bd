/*
 * Formats a process title and writes it over the argument area, if there is one.
 */
#include "table/title.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console/text_copy.h"
#include "table/table.h"

void set_title(const char *fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    // Longer titles are cut to 255 characters.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (title_len <= 2 || title_area == nullptr) return;
    copy_text(title_area, static_cast<size_t>(title_len), text);
}
