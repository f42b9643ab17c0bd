#include "table/switch_over.h"
#include "table/table.h"
void switch_over() { active_entries = incoming_entries; incoming_entries = nullptr; }
void reset_throttling() {}
