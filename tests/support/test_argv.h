// Command lines as main receives them, for the parsers of arguments and kernel words.
#pragma once

#include <string>
#include <utility>
#include <vector>

// argc words and then a null pointer, over copies that the object owns (so it is not copied: the
// pointers would still point into the original).
class command_line {
public:
    explicit command_line(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string &w : words_) pointers_.push_back(w.data());
        pointers_.push_back(nullptr);
    }
    command_line(const command_line &) = delete;
    command_line &operator=(const command_line &) = delete;

    int argc() const { return static_cast<int>(words_.size()); }
    char **argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> pointers_;
};
