// The sets of level letters, each named once, and the test of a letter against a set. A set is
// tested with levels_contain, or with strchr where the letter cannot be '\0': strchr finds the
// terminator of every set.
#pragma once

#include <cstring>

// The levels of an entry whose levels field is empty.
constexpr char LEVELS_OF_PLAIN_ENTRY[] = "0123456789";
// The levels of a power or Ctrl-Alt-Del entry whose levels field is empty: single user as well.
constexpr char LEVELS_OF_POWER_ENTRY[] = "S0123456789";
// What initdefault and the level prompt may name as the level to boot into.
constexpr char DEFAULT_LEVELS[] = "0123456789S";
// A kernel command-line word that names the level to boot into ('s' is taken as 'S').
constexpr char KERNEL_WORD_LEVELS[] = "0123456789sS";
// The values of runlevel in the sysinit phase ('#'), the boot phase ('*') and single user. There a
// wait entry runs in the foreground with the console, and an ondemand letter starts no entry
// outside its levels.
constexpr char BOOT_AND_SINGLE_USER_LEVELS[] = "*#sS";
// The levels at which a re-execution is allowed: none while booting or at 0 and 6.
constexpr char RE_EXEC_LEVELS[] = "S12345";
// What process 1 accepts as a request, after it made the letter upper case: a level, Q (read the
// table again), A to C (run the ondemand entries of that letter) and U (re-execute).
constexpr char ACCEPTED_REQUESTS[] = "QS0123456789ABCU";
// What the client accepts as its one word, in either case where both exist.
constexpr char CLIENT_REQUESTS[] = "0123456789SsQqAaBbCcUu";
// The levels in which a reload resets the console first.
constexpr char CONSOLE_RESET_LEVELS[] = "016";
// The levels that end the system, halt and reboot: an end asked for there has been asked already.
constexpr char ENDING_LEVELS[] = "06";

// Whether a levels field or a set names the level ('\0', no level at all, is never named).
inline bool levels_contain(const char *levels, char level) { return level != '\0' && strchr(levels, level) != nullptr; }
