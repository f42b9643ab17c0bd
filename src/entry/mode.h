// Choosing the mode and reading the kernel's command-line words.
#pragma once

#include <cstdint>
#include <sys/types.h>

// 1: the kernel's words ask for an emergency boot (a shell before the table is read). Written by
// interpret_kernel_words, read by the main loop's start-up.
extern int32_t emergency_shell;

// Process-1 mode: "-i" or "--init" as the second word, or process id 1.
bool wants_process1_mode(int argc, char **argv, pid_t pid);
// Sets cmdline_level, emergency_shell, quiet_boot and AUTOBOOT from argv[1..].
void interpret_kernel_words(int argc, char **argv);
// The sum over all words of length + 1.
int argument_area_length(int argc, char **argv);
// The part of the first word after its last "/".
const char *program_name(const char *first_word);
