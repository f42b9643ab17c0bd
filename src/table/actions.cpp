#include "table/ascii.h"
#include "table/table.h"

constexpr action_row action_table[ACTION_COUNT] = {
    {"respawn", ACT_RESPAWN},
    {"wait", ACT_WAIT},
    {"once", ACT_ONCE},
    {"boot", ACT_BOOT},
    {"bootwait", ACT_BOOTWAIT},
    {"powerfail", ACT_POWERFAIL},
    {"powerfailnow", ACT_POWERFAILNOW},
    {"powerwait", ACT_POWERWAIT},
    {"powerokwait", ACT_POWEROKWAIT},
    {"ctrlaltdel", ACT_CTRLALTDEL},
    {"off", ACT_OFF},
    {"ondemand", ACT_ONDEMAND},
    {"initdefault", ACT_INITDEFAULT},
    {"sysinit", ACT_SYSINIT},
    {"kbrequest", ACT_KBREQUEST},
};

static constexpr bool every_action_code_fits() {
    for (const action_row &row : action_table)
        if (row.code < 0 || row.code >= ACTION_CODE_LIMIT) return false;
    return true;
}
// An action the start classes cannot hold would silently never start.
static_assert(every_action_code_fits());

const char *action_keyword(int32_t code) {
    for (const action_row &row : action_table)
        if (row.code == code) return row.keyword;
    return nullptr;
}

int32_t find_action(const char *keyword) {
    for (const action_row &row : action_table)
        if (same_word_any_case(row.keyword, keyword)) return row.code;
    return 0;
}

bool is_power_class(int32_t code) {
    return code == ACT_POWERFAIL || code == ACT_POWERWAIT || code == ACT_POWEROKWAIT || code == ACT_CTRLALTDEL ||
           code == ACT_POWERFAILNOW;
}

bool is_event_triggered(int32_t code) { return is_power_class(code) || code == ACT_KBREQUEST; }
