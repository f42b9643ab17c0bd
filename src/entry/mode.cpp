/*
 * Decides from the argument words and the process id whether main goes on as process 1 or as a
 * client, and turns a fresh boot's words into globals and environment that start-up reads later.
 */
#include "entry/mode.h"

#include <cstdlib>
#include <cstring>

#include "table/levels.h"
#include "table/table.h"

int32_t emergency_shell = 0;

bool wants_process1_mode(int argc, char **argv, pid_t pid) {
    if (argc > 1 && (strcmp(argv[1], "-i") == 0 || strcmp(argv[1], "--init") == 0)) return true;
    return pid == 1;
}

void interpret_kernel_words(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        if (strcmp(word, "single") == 0 || strcmp(word, "-s") == 0) {
            cmdline_level = 'S';
        } else if (strcmp(word, "-a") == 0 || strcmp(word, "auto") == 0) {
            putenv(const_cast<char *>("AUTOBOOT=YES"));
        } else if (strcmp(word, "-b") == 0 || strcmp(word, "emergency") == 0) {
            emergency_shell = 1;
        } else if (strcmp(word, "-z") == 0) {
            // The word after -z is skipped unread, so "-z 5" sets no level.
            if (i + 1 < argc) i++;
        } else if (strcmp(word, "quiet") == 0) {
            quiet_boot = 1;
        } else if (word[0] != '\0' && word[1] == '\0' && strchr(KERNEL_WORD_LEVELS, word[0])) {
            // The empty word is kept out above, since strchr would find the list's closing null
            // for it.
            cmdline_level = word[0];
        }
        if (cmdline_level == 's') cmdline_level = 'S';
    }
}

int argument_area_length(int argc, char **argv) {
    int total = 0;
    // The 1 is each word's closing null: "init" and "5" give 5 + 2 = 7.
    for (int i = 0; i < argc; i++) total += static_cast<int>(strlen(argv[i])) + 1;
    return total;
}

const char *program_name(const char *first_word) {
    if (first_word == nullptr) return "init";
    const char *name = first_word;
    for (const char *c = first_word; *c; c++)
        if (*c == '/') name = c + 1;
    return name;
}
