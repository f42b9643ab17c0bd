#include "handover/state_stream.h"
void write_state(int) {}
int read_state(int) { return -1; }
int read_tag(FILE *) { return -1; }
int skip_line(FILE *) { return 0; }
int read_field(char *, int, FILE *) { return 0; }
void write_state_stream(FILE *) {}
int read_state_stream(FILE *) { return -1; }
