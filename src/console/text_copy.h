// The one bounded copy of a text into a fixed array, for every floor and every program.
#pragma once

#include <cstddef>

// How the copy may end. A C string keeps room for its final NUL; a fixed-width record field (utmp's
// ut_id, ut_user, ut_line, ut_host) is full with a text of its width and then has no NUL.
enum class text_end { nul, field_width };

// Copies text (nothing when it is nullptr) into dest's size bytes, at most size - 1 of them for
// text_end::nul and size for text_end::field_width, and fills the rest with NULs. size > 0.
void copy_text(char *dest, size_t size, const char *text, text_end end = text_end::nul);
