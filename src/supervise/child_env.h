// The environment every launched child receives, and the INIT_ variables set by requests.
#pragma once

#include <cstddef>

char **build_child_env(bool with_state_vars);
void set_extra_env(const char *payload, size_t size);
void free_env(char **block);
