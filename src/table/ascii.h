// ASCII case folding for the level letters and the inittab keywords: process 1 runs in the C
// locale, where this is what the C library's functions do, without their locale tables.
#pragma once

inline int ascii_upper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
inline int ascii_lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// The two words are the same but for the case of their letters: strcasecmp's test (see
// has_shell_metachar for why not strcasecmp itself).
inline bool same_word_any_case(const char *a, const char *b) {
    for (; *a && ascii_lower(*a) == ascii_lower(*b); a++, b++) {}
    return ascii_lower(*a) == ascii_lower(*b);
}
