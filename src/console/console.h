// The console device: chosen by path, opened for every use and closed again.
#pragma once

#include <termios.h>

void select_console();
// A descriptor on console_path opened with mode (plus O_NONBLOCK while opening), or negative.
int open_console(int mode);
void console_write(const char *text);
void reset_console();

// The sane terminal modes that reset_console applies, computed from the current ones.
void sane_termios(termios *t);
