#include "supervise/child_env.h"
char **build_child_env(bool) { return nullptr; }
void set_extra_env(const char *, size_t) {}
void free_env(char **) {}
