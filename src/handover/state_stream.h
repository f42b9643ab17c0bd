// The state stream handed to a re-executed image.
#pragma once

#include <cstdio>

void write_state(int fd);
int read_state(int fd);
int read_tag(FILE *stream);
int skip_line(FILE *stream);
int read_field(char *buffer, int size, FILE *stream);

// The same on streams, for tests.
void write_state_stream(FILE *stream);
int read_state_stream(FILE *stream);
