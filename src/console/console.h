// The console: a device chosen by path, opened for every use and closed again; or, when no device
// serves, the stream process 1 was started with (a container engine's), held open for good.
#pragma once

#include <cstddef>
#include <termios.h>

#include "console/paths.h"

// Where the console is: a request's choice (console_override, owned by the control FIFO server),
// then CONSOLE, then the first of path_console, path_tty0 and path_null that opens.
// The device in use: written only by select_console, read by every writer to the console.
extern const char *console_path;
// The device a control request named (an owned text), or none: written by control/.
extern char *console_override;
// The console when no device serves: the standard output process 1 was started with (a container
// engine's pipe, file or socket), kept on console_stream. Children get it as descriptors 1 and 2.
extern int console_stream; // written by the functions below only; -1 while there is none
constexpr int CONSOLE_STREAM_FD = 12;

void select_console();
// At a fresh start, before descriptors 0 to 2 are closed: when select_console found no device,
// keeps standard output (anything but /dev/null) as the console. Resumed, takes the stream back
// from CONSOLE_STREAM_FD, where the image before left it. Chooses the console again.
void keep_stream_console(bool resumed);
// Leaves the stream open across the exec of a re-execution, on CONSOLE_STREAM_FD (true), or
// marks it close-on-exec again when that exec failed (false).
void pass_stream_console(bool across_exec);
bool console_is_stream();
// The console is a terminal (one that an interactive shell could use).
bool console_is_terminal();
// In a child that has made the stream its descriptor fd and closed the rest: its own messages
// ("cannot execute ...") go there.
void stream_console_moved_to(int fd);
// Closes the stream and forgets it (a test's clean-up).
void drop_stream_console();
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
