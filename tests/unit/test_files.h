// File helpers the unit tests share: whole texts and accounting records of scratch files.
#pragma once

#include <gtest/gtest.h>

#include <utmp.h>

#include <cstdio>
#include <string>
#include <vector>

// The whole content of a file, "" when it cannot be opened.
inline std::string slurp(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Replaces the content of a file with text; a fatal failure of the test when it cannot be opened.
inline void write_text(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "we");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// The whole records of a utmp-format file, in order (none when it cannot be opened).
inline std::vector<utmp> read_records(const std::string &path) {
    std::vector<utmp> out;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    utmp ut;
    while (fread(&ut, sizeof ut, 1, f) == 1) out.push_back(ut);
    fclose(f);
    return out;
}
