#include "table/inittab.h"
#include "table/switch_over.h"
// placeholder until the loader lands
proc_entry *read_inittab(FILE *, proc_entry *, void (*)(const char *)) { return nullptr; }
void load_inittab() { switch_over(); }
