// Where code that process 1 itself does not run after a fresh boot lives: the client's request, a
// child's way to its exec and its environment, the hand-over's writer (a child) and reader (a
// re-executed image), the level prompt, the policy load's child, the fault handler and a
// container's end.
#pragma once

// The kernel maps a program's pages in 64 kB windows around each fault, so any page of code next
// to one that runs stays resident for the machine's life. The linker puts this section in a
// window of its own behind the rest of the code (cmake/away_text.ld); its pages are mapped only in
// a process that runs them.
#define AWAY_TEXT __attribute__((section("away_text")))
// Code process 1 runs only on a rare event (a power or stop request, a bad line in the table, an
// environment request, a policy load that could not run): in the same window, whose pages such an
// event maps for good, rather than among the code of every boot, which maps them for everyone.
#define RARE_TEXT AWAY_TEXT

// Large zeroed buffers that an idle process 1 seldom writes (the queues of records and messages
// that wait): linked behind every other variable, so that the small ones written at every boot
// share the page of the program's data instead of pages beside these. Where the x86-64 linker has
// its section for large zeroed data; elsewhere they stay among the others.
#if defined(__x86_64__)
#define BULK_ZEROED __attribute__((section(".lbss")))
#else
#define BULK_ZEROED
#endif
