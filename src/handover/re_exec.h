// Re-executing the program in process 1 without losing its children.
#pragma once

constexpr int state_fd = 11;

extern "C" void re_exec();
int make_state_pipe(int fd);
int probe_state_pipe(int fd);
