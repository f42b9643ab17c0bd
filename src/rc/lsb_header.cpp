/*
 * Reads the init-info comment block out of a script's text in one pass over its lines. Each
 * keyword is looked up in a table of member pointers, and its values are appended to the list
 * found there. The fields count only once the closing marker is met.
 */
#include "rc/lsb_header.h"

#include <strings.h>

namespace {

// The CR is cut only at the end, which lets the markers match in a file with CR LF line ends.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Runs of separators count as one, so "a, b" gives "a" and "b" and never an empty name. It
// appends: a keyword that occurs twice adds to its list.
void split_into(std::string_view values, name_list &out) {
    size_t i = 0;
    while (i < values.size()) {
        while (i < values.size() && (values[i] == ' ' || values[i] == '\t' || values[i] == ',')) i++;
        size_t start = i;
        while (i < values.size() && values[i] != ' ' && values[i] != '\t' && values[i] != ',') i++;
        if (i > start) out.emplace_back(values.substr(start, i - start));
    }
}

// The lengths are compared first, since a view has no NUL at its end and a mere prefix must not
// match.
bool same_word(std::string_view a, const char *b) {
    size_t n = 0;
    while (b[n] != '\0') n++;
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// The pointer leads into h and is valid only as long as h is; nullptr means a keyword that is not
// kept.
name_list *field_of(lsb_header &h, std::string_view keyword) {
    struct field {
        const char *keyword;
        name_list lsb_header::*member;
    };
    static const field fields[] = {
        {"Provides", &lsb_header::provides},           {"Required-Start", &lsb_header::required_start},
        {"Required-Stop", &lsb_header::required_stop}, {"Should-Start", &lsb_header::should_start},
        {"Should-Stop", &lsb_header::should_stop},     {"X-Start-Before", &lsb_header::start_before},
        {"X-Stop-After", &lsb_header::stop_after},     {"Default-Start", &lsb_header::default_start},
        {"Default-Stop", &lsb_header::default_stop},
    };
    for (const field &f : fields)
        if (same_word(keyword, f.keyword)) return &(h.*f.member);
    return nullptr;
}

} // namespace

lsb_header parse_lsb_header(std::string_view text) {
    lsb_header h;
    bool inside = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (!inside) {
            inside = line == "### BEGIN INIT INFO";
            continue;
        }
        if (line == "### END INIT INFO") {
            h.present = true;
            return h;
        }
        if (line.empty() || line.front() != '#') break; // the block ended without its last line
        line = trim(line.substr(1));
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (name_list *field = field_of(h, trim(line.substr(0, colon)))) split_into(line.substr(colon + 1), *field);
    }
    // Without the closing marker the fields gathered so far are dropped, so the caller never sees
    // half a block.
    return lsb_header{};
}

name_list provided_names(const std::string &script, const lsb_header &header) {
    if (header.provides.empty()) return {script};
    return header.provides;
}
