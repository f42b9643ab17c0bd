// A bounded text built by hand: no formatter, no allocation, no lock, so that the fault handler
// can use it as well as the ordinary path.
#pragma once

#include <cstddef>

// Appends to a bounded buffer; the text stays NUL-terminated and is cut where it does not fit.
struct text_buffer {
    char *out;
    size_t size, len = 0;

    void put(const char *s) {
        while (*s && len + 1 < size) out[len++] = *s++;
        out[len] = '\0';
    }
    void put_number(unsigned value, int width, char pad) {
        char digits[12];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        for (int i = n; i < width; i++) put_char(pad);
        while (n) put_char(digits[--n]);
    }
    void put_char(char c) {
        char s[2] = {c, '\0'};
        put(s);
    }
};
