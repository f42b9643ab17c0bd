// Re-executing the program in process 1 without losing its children.
#pragma once

constexpr int STATE_FD = 11;

// The first bytes of a state pipe, no NUL: tells a hand-over from whatever else may sit on 11.
constexpr char STATE_MARKER[] = "20860311";
constexpr int STATE_MARKER_LEN = 8;
static_assert(sizeof STATE_MARKER == STATE_MARKER_LEN + 1);

extern "C" void re_exec();
// Pipe with its read end on fd (not close-on-exec) and the marker in it; returns the write end
// (close-on-exec), or -1 when no pipe could be made.
int make_state_pipe(int fd);
// 1 when fd is readable at once and its first 8 bytes are the marker (consumed either way).
int probe_state_pipe(int fd);
