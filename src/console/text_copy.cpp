/*
 * Copies at most room bytes, then zero-fills the rest, which also supplies the final NUL.
 */
#include "console/text_copy.h"

#include <cstring>

void copy_text(char *dest, size_t size, const char *text, text_end end) {
    size_t room = end == text_end::nul ? size - 1 : size;
    size_t n = 0;
    if (text != nullptr) {
        n = strnlen(text, room);
        memcpy(dest, text, n);
    }
    memset(dest + n, 0, size - n);
}
