// Keeping process 1's resident set to the pages its loop uses.
#pragma once

// Drops the read-only pages of the program and its libraries from process 1's page tables. They
// stay in the page cache, shared with every other process; those the loop touches again come back
// on first use, one fault each, from memory.
void drop_read_only_pages();

// Called before the loop waits: drops the pages once after start-up and after each change of the
// table or the runlevel, the rare work (reading the table, messages, level records) whose code
// would otherwise stay counted in the resident set for the rest of the machine's life.
void drop_pages_after_rare_work();
