// Counting in texts, each helper named for what it counts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Occurrences of needle in text, overlapping ones included ("aa" is twice in "aaa").
inline int count_overlapping(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// Occurrences of needle in text that do not overlap, counted from the start ("aa" is once in
// "aaa"), as Sandbox::console_count counts.
inline int count_non_overlapping(const std::string &text, const std::string &needle) {
    int n = 0;
    if (needle.empty()) return 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
    return n;
}

// The lines that hold needle somewhere.
inline int count_lines_containing(const std::vector<std::string> &lines, const std::string &needle) {
    int n = 0;
    for (const std::string &l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

// The words that begin with prefix (environment texts: "NAME=" counts those of one name).
inline int count_starting_with(const std::vector<std::string> &words, const std::string &prefix) {
    int n = 0;
    for (const std::string &w : words) n += w.rfind(prefix, 0) == 0;
    return n;
}
