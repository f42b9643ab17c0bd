// The new image's end of the hand-over: rebuilds the runtime state and the table from the stream.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "accounting/record_queue.h"
#include "console/away_text.h"
#include "events/signals.h"
#include "handover/state_stream.h"
#include "log/alloc.h"
#include "log/log.h"
#include "table/entry_store.h"
#include "table/table.h"

// Fields of numbers and names are short; anything longer is cut and does not scan.
constexpr int VALUE_SIZE = 32;
constexpr int VER_SIZE = 256;

// Each value is read as a whole line, so that a malformed value never eats into the next line.
AWAY_TEXT static bool scan_signed(FILE *stream, int32_t *out) {
    char text[VALUE_SIZE];
    (void)read_field(text, sizeof text, stream);
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

AWAY_TEXT static bool scan_unsigned(FILE *stream, uint32_t *out) {
    char text[VALUE_SIZE];
    (void)read_field(text, sizeof text, stream);
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || v > static_cast<long long>(UINT32_MAX) ||
        v < -static_cast<long long>(UINT32_MAX))
        return false;
    *out = static_cast<uint32_t>(v); // like %u, a negative value wraps
    return true;
}

// A level is the first character of its line; an empty line leaves the variable alone.
AWAY_TEXT static void scan_level(FILE *stream, char *out) {
    char text[VALUE_SIZE];
    (void)read_field(text, sizeof text, stream);
    if (text[0] != '\0') *out = text[0];
}

AWAY_TEXT static void read_header(int tag, FILE *stream) {
    int32_t value;
    uint32_t bits;
    switch (tag) {
    case TAG_RL:
        scan_level(stream, &runlevel);
        break;
    case TAG_TL:
        scan_level(stream, &this_level);
        break;
    case TAG_PL:
        scan_level(stream, &prev_level);
        break;
    case TAG_SI:
        // Only the bits the loop acts on: one it does not know (from another build, or a
        // damaged stream) would never be cleared and would keep the loop from ever waiting.
        if (scan_unsigned(stream, &bits)) pending_signals.store(bits & noted_signal_bits());
        break;
    case TAG_WR:
        if (scan_signed(stream, &value)) wtmp_reboot_count = value;
        break;
    case TAG_WU:
        if (scan_signed(stream, &value)) utmp_reboot_count = value;
        break;
    case TAG_ST:
        if (scan_signed(stream, &value)) kill_delay = value;
        break;
    case TAG_DB:
        if (scan_signed(stream, &value)) boot_done = value;
        break;
    case TAG_QB:
        if (scan_signed(stream, &value)) quiet_boot = value != 0;
        break;
    default:
        break;
    }
}

AWAY_TEXT static uint32_t flag_bit(const char *name) {
    for (const flag_name &flag : flag_name_table)
        if (strcmp(flag.name, name) == 0) return flag.bit;
    return 0;
}

// Reads the fields after a REC line up to EOR. Returns the complete entry, or nullptr (the entry
// freed) when the stream ends or a tag that cannot stand inside an entry comes first.
AWAY_TEXT static proc_entry *read_entry(FILE *stream) {
    proc_entry *e = new_entry();
    (void)read_field(e->id, sizeof e->id, stream);
    char name[VALUE_SIZE];
    for (;;) {
        switch (read_tag(stream)) {
        case TAG_LEV:
            (void)read_field(e->levels, sizeof e->levels, stream);
            break;
        case TAG_FL:
            (void)read_field(name, sizeof name, stream);
            e->flags |= flag_bit(name);
            break;
        case TAG_AC:
            (void)read_field(name, sizeof name, stream);
            e->action = find_action(name);
            if (e->action == 0) e->action = ACT_OFF;
            break;
        case TAG_CMD:
            (void)read_field(e->command, sizeof e->command, stream);
            break;
        case TAG_PID:
            (void)scan_signed(stream, &e->pid);
            break;
        case TAG_EXS:
            (void)scan_unsigned(stream, &e->exit_status);
            break;
        case 0:
            (void)skip_line(stream);
            break;
        case TAG_EOR:
            (void)skip_line(stream);
            // No child of process 1 has an id below 2: a "running" entry with such an id would
            // make later stops signal process group 0 or every process, so it is taken as ended.
            if (e->pid <= 1) e->flags &= ~(F_RUNNING | F_WAITING);
            return e;
        default:
            free_entry(e);
            return nullptr;
        }
    }
}

AWAY_TEXT int read_state_stream(FILE *stream) {
    if (read_tag(stream) != TAG_VER) return -1;
    char scratch[VER_SIZE];
    (void)read_field(scratch, sizeof scratch, stream);

    proc_entry **link = &active_entries;
    for (;;) {
        int tag = read_tag(stream);
        if ((tag >= TAG_DB && tag <= TAG_RL) || tag == TAG_QB) {
            read_header(tag, stream);
            continue;
        }
        if (tag == 0) {
            (void)skip_line(stream);
            continue;
        }
        if (tag == TAG_AQ) {
            // One a line; a damaged one is dropped, as an older reader drops them all.
            char text[QUEUED_RECORD_TEXT_SIZE + 1];
            if (read_field(text, sizeof text, stream) == 1) (void)requeue_record_text(text);
            continue;
        }
        if (tag == TAG_LQ || tag == TAG_LL) {
            char text[QUEUED_MESSAGE_TEXT_SIZE + 1];
            if (read_field(text, sizeof text, stream) == 1)
                (void)(tag == TAG_LQ ? requeue_message_text(text) : requeue_lost_text(text));
            continue;
        }
        if (tag == TAG_END) {
            (void)skip_line(stream);
            *link = nullptr;
            return 0;
        }
        if (tag != TAG_REC) break; // cut short, a second VER, or an entry field outside an entry
        proc_entry *e = read_entry(stream);
        if (e == nullptr) break;
        *link = e;
        link = &e->next;
    }
    // Whatever was complete stays: the children of those entries are still ours.
    *link = nullptr;
    return -1;
}

AWAY_TEXT int read_state(int fd) {
    FILE *stream = fdopen(fd, "r");
    if (stream == nullptr) {
        close(fd);
        return -1;
    }
    int result = read_state_stream(stream);
    (void)fclose(stream);
    return result;
}
