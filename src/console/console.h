// The console device: chosen by path, opened for every use and closed again.
#pragma once

#include <cstddef>
#include <termios.h>

// Where the console is: a request's choice (console_override, owned by the control FIFO server),
// then CONSOLE, then the first of path_console, path_tty0 and path_null that opens.
extern const char *console_path;
extern char *console_override;
extern const char *path_console; // "/dev/console"
extern const char *path_tty0;    // "/dev/tty0"
extern const char *path_null;    // "/dev/null"

void select_console();
// A descriptor on console_path opened with mode (plus O_NONBLOCK while opening), or negative.
int open_console(int mode);
void console_write(const char *text);
// Writes len bytes of text to the non-blocking descriptor fd, waiting for room at most limit_ms
// milliseconds in all; false when the text did not all go (a stopped or hung line).
bool console_write_within(int fd, const char *text, size_t len, int limit_ms);
// false when the console could not be opened: the caller reports it.
bool reset_console();

// The sane terminal modes that reset_console applies, computed from the current ones.
void sane_termios(termios *t);
