#include "events/runlevel_request.h"
void change_runlevel(int32_t) {}
int check_level_request(int32_t level) { return level; }
