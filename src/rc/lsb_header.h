// The comment block at the top of an init script that says what it provides, what it needs and
// in which levels it runs ("### BEGIN INIT INFO" ... "### END INIT INFO"). Pure: the text in,
// the fields out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

using name_list = std::vector<std::string>;

struct lsb_header {
    bool present = false; // a complete block was found
    name_list provides;
    name_list required_start, required_stop;
    name_list should_start, should_stop;
    name_list start_before, stop_after; // X-Start-Before, X-Stop-After
    name_list default_start, default_stop;
};

// The header of a script's text; present is false when there is no complete block (then the
// other fields are empty). Keywords are matched without regard to case; values are split at
// white space and commas; Description's continuation lines and unknown keywords are ignored.
lsb_header parse_lsb_header(std::string_view text);

// What a script answers to: its Provides, or its own name when it provides nothing.
name_list provided_names(const std::string &script, const lsb_header &header);
