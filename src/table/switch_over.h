// Replacing the table in force by the one just read.
#pragma once

void switch_over();
