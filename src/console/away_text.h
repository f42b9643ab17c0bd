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
