#include "table/default_level.h"
int pick_default_level() { return 'S'; }
int prompt_for_level() { return 'S'; }
int highest_level_char(const char *) { return -1; }
int judge_reply(const char *, ssize_t) { return 0; }
