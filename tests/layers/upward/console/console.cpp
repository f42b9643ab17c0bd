// A console file that reaches up into the table: the layering check must name this include.
#include "table/table.h"
