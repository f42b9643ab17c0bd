// One entry point per reader of outside input. The libFuzzer targets and the unit test that
// replays the saved inputs call the same functions. Each returns nullptr when the reader kept its
// promises for this input, or a short text naming the broken one; memory faults are left to the
// sanitizers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "analyze/format.h"
#include "analyze/wtmp_read.h"
#include "console/paths.h"
#include "control/client.h"
#include "control/ctl_request.h"
#include "entry/runtime_reset.h"
#include "handover/state_stream.h"
#include "log/log.h"
#include "supervise/child_env.h"
#include "table/default_level.h"
#include "table/entry_store.h"
#include "table/inittab.h"
#include "table/table.h"

namespace fuzz {

// A heap copy of exactly the input's bytes, so that a read past the end is caught.
struct exact_copy {
    char *bytes;
    // A zero size still allocates one byte, so bytes points at a real block, and the copy is
    // skipped because data may be null when there is no input.
    exact_copy(const uint8_t *data, size_t size) : bytes(static_cast<char *>(malloc(size ? size : 1))) {
        if (size) memcpy(bytes, data, size);
    }
    ~exact_copy() { free(bytes); }
    // The destructor frees bytes, so a copied object would free the same block twice.
    exact_copy(const exact_copy &) = delete;
    exact_copy &operator=(const exact_copy &) = delete;
};

// The link is read before the entry is freed, as it lies inside the entry. The head is passed by
// value: the caller's own pointer still holds the old address afterwards and must not be followed
// again.
inline void free_list(proc_entry *list) {
    while (list) {
        proc_entry *next = list->next;
        free_entry(list);
        list = next;
    }
}

// Guards against a list that loops back on itself.
inline bool list_is_finite(const proc_entry *list, size_t bound) {
    // The walk stops at the first entry beyond the bound, so it ends even on a loop: with a bound
    // of 2, the third step makes n 3 and returns false.
    size_t n = 0;
    for (const proc_entry *e = list; e; e = e->next)
        if (++n > bound) return false;
    return true;
}

inline bool text_fits(const char *field, size_t size) { return memchr(field, '\0', size) != nullptr; }

// ---------------------------------------------------------------------------------------------
// The inittab reader.

inline const char *&inittab_report_fault() {
    // The report callback receives nothing but the text, so it leaves its verdict in this one
    // static slot. run_inittab clears the slot before the read and looks at it afterwards.
    static const char *fault = nullptr;
    return fault;
}

// Judges each message while the reader runs. A later bad report replaces an earlier one, but a
// good report never clears a fault. A text shorter than the file name already differs in strncmp,
// so text[prefix] is read only when the whole prefix is there.
inline void inittab_report(const char *text) {
    size_t n = strlen(text);
    size_t prefix = strlen(path_inittab);
    if (n > static_cast<size_t>(LOG_TEXT_MAX))
        inittab_report_fault() = "report longer than one log message";
    else if (strncmp(text, path_inittab, prefix) != 0 || text[prefix] != '[')
        inittab_report_fault() = "report does not start with file name and line number";
}

inline const char *run_inittab(const uint8_t *data, size_t size) {
    // A table in force whose ids the new entries may take over.
    static const char *const old_ids[] = {"1", "~~", "t1", "abcd"};
    constexpr size_t OLD = sizeof old_ids / sizeof old_ids[0];
    // The old table lives on the stack and is linked by hand, so it is never passed to free_list.
    // Zeroing it makes every replacement link start as null, which the check after the loop
    // depends on.
    proc_entry current[OLD];
    memset(current, 0, sizeof current);
    for (size_t i = 0; i < OLD; i++) {
        strcpy(current[i].id, old_ids[i]);
        current[i].next = i + 1 < OLD ? &current[i + 1] : nullptr;
    }

    exact_copy copy(data, size);
    FILE *in = fmemopen(copy.bytes, size, "r");
    if (in == nullptr) return nullptr; // not a property of the reader
    // The slot is static and would otherwise carry the fault of an earlier input into this one.
    inittab_report_fault() = nullptr;
    proc_entry *table = read_inittab(in, current, inittab_report);
    fclose(in);

    const char *fault = inittab_report_fault();
    // Every line yields at most one entry, plus the fallback line; a line is at least one byte.
    if (!fault && !list_is_finite(table, size + 1)) fault = "table longer than the file has lines";
    bool serves_s = false;
    bool past_power = false;
    for (const proc_entry *e = table; e && !fault; e = e->next) {
        // The links of this chain are ordered: length and termination are settled first, because
        // the strchr and strcmp calls further down need terminated text. strnlen keeps even this
        // first look inside the field.
        size_t id_len = strnlen(e->id, ID_SIZE);
        if (id_len == 0 || id_len > 4)
            fault = "id empty or longer than 4";
        else if (!text_fits(e->levels, LEVELS_SIZE) || !text_fits(e->command, COMMAND_SIZE))
            fault = "text not terminated";
        else if (e->action < ACT_RESPAWN || e->action > ACT_KBREQUEST)
            fault = "action code outside the table";
        else if (strchr(e->id, ':') || strchr(e->levels, ':'))
            fault = "field holds its delimiter";
        else if (strchr(e->command, '\n'))
            fault = "command holds the line end";
        else if (strchr(e->levels, 's'))
            fault = "lower-case s kept in levels";
        else if (e->action == ACT_SYSINIT && strcmp(e->levels, "#") != 0)
            fault = "sysinit levels not #";
        else if ((e->action == ACT_BOOT || e->action == ACT_BOOTWAIT) && strcmp(e->levels, "*") != 0)
            fault = "boot levels not *";
        else if (e->flags != (is_event_triggered(e->action) ? F_EXECUTED : 0u))
            fault = "wrong start flags";
        else if (e->pid != 0 || e->exit_status != 0 || e->replacement != nullptr)
            fault = "fields not zero";
        // Leaves before the checks below, which assign fault without looking at it and could
        // replace the first finding.
        if (fault) break;
        // Power-class entries must form an unbroken head of the list. The first entry of another
        // kind sets past_power for good, and any power-class entry met after that is a fault.
        if (!is_power_class(e->action))
            past_power = true;
        else if (past_power)
            fault = "power-class entry behind another kind";
        // Power-class entries do not count as serving S. Looking for the capital alone is enough,
        // since a lower-case s has been refused above.
        if (strchr(e->levels, 'S') && !is_power_class(e->action)) serves_s = true;
        // The id "~~" may occur more than once and is left out of the comparison. Every other id
        // is compared only with the entries behind it, so each pair is looked at once.
        if (strcmp(e->id, "~~") != 0)
            for (const proc_entry *f = e->next; f && !fault; f = f->next)
                if (strcmp(e->id, f->id) == 0) fault = "duplicate id accepted";
    }
    if (!fault && !serves_s) fault = "nothing serves level S";
    for (size_t i = 0; i < OLD && !fault; i++) {
        const proc_entry *r = current[i].replacement;
        bool wanted = false;
        for (const proc_entry *e = table; e; e = e->next)
            if (strcmp(e->id, current[i].id) == 0) wanted = true;
        // One comparison covers both mistakes: an old id that lives on in the new table without a
        // link, and a link on an old entry whose id is gone.
        if (wanted != (r != nullptr))
            fault = "replacement link missing or stray";
        else if (r) {
            // The link is first looked up by address among the new entries. Its id is read only
            // when it was found there, so a stray pointer is reported without being followed.
            bool inside = false;
            for (const proc_entry *e = table; e; e = e->next)
                if (e == r) inside = true;
            if (!inside || strcmp(r->id, current[i].id) != 0) fault = "replacement is not the new entry of that id";
        }
    }
    // Freed only now, because the replacement links compared above point into this list.
    free_list(table);
    return fault;
}

// ---------------------------------------------------------------------------------------------
// The state stream reader.

struct entry_view {
    // The texts are copies of their own, so a view outlives the entry it was taken from. The
    // defaulted comparison covers every member, so a field added here is compared without further
    // work.
    std::string id, levels, command;
    uint32_t flags;
    uint32_t exit_status;
    int32_t pid;
    int32_t action;
    bool operator==(const entry_view &) const = default;
};

struct state_view {
    char runlevel, this_level, prev_level;
    uint32_t pending;
    int32_t wtmp_reboots, utmp_reboots, delay, boot;
    std::vector<entry_view> entries;
    bool operator==(const state_view &) const = default;
};

// Takes the global state as plain values that can be compared after the list is gone. The members
// are filled by position, so their order must match state_view. Texts end at their first NUL, so
// bytes behind it do not count, while the order of the entries does.
inline state_view capture_state() {
    state_view v{runlevel,   this_level, prev_level, pending_signals.load(), wtmp_reboot_count, utmp_reboot_count,
                 kill_delay, boot_done,  {}};
    for (const proc_entry *e = active_entries; e; e = e->next)
        v.entries.push_back(
            {std::string(e->id, strnlen(e->id, ID_SIZE)), std::string(e->levels, strnlen(e->levels, LEVELS_SIZE)),
             std::string(e->command, strnlen(e->command, COMMAND_SIZE)), e->flags, e->exit_status, e->pid, e->action});
    return v;
}

inline const char *check_read_entries(size_t bound) {
    if (!list_is_finite(active_entries, bound)) return "entry list longer than the stream allows";
    // Collects every bit that has a name, so that a flag outside the set shows up: if the named
    // bits were 1 and 4, the mask would be 5 and a flag of 2 would fail.
    uint32_t named = 0;
    for (const flag_name &f : flag_name_table) named |= f.bit;
    for (const proc_entry *e = active_entries; e; e = e->next) {
        if (!text_fits(e->id, ID_SIZE) || !text_fits(e->levels, LEVELS_SIZE) || !text_fits(e->command, COMMAND_SIZE))
            return "text not terminated";
        if (e->flags & ~named) return "unnamed flag set";
        if (e->action < 0 || e->action > ACT_KBREQUEST) return "action code outside the table";
        // These fields are not part of entry_view, so the round trip could not notice them; they
        // are required to be zero here instead.
        if (e->replacement || e->window_start || e->throttled_since || e->spawn_count)
            return "field not carried is set";
        // Stopping such an entry would signal process group 0 or every process.
        if (e->pid <= 1 && (e->flags & F_RUNNING)) return "running entry with a process id below 2";
    }
    return nullptr;
}

// Reads the input, checks the entries, writes the state out, reads that text into deliberately
// spoiled globals and compares the two states. A first result of -1 does not end the run: whatever
// had been read by then must pass the same checks and the same round trip.
inline const char *run_state_stream(const uint8_t *data, size_t size) {
    reset_runtime_state();
    exact_copy copy(data, size);
    FILE *in = fmemopen(copy.bytes, size, "r");
    if (in == nullptr) return nullptr;
    int result = read_state_stream(in);
    fclose(in);

    // An entry takes at least its REC and EOR lines (8 bytes).
    const char *fault = (result == 0 || result == -1) ? nullptr : "result neither 0 nor -1";
    // The bound follows from the smallest entry: 17 bytes give 17 / 8 + 1 = 3 entries at most.
    // This must pass before capture_state, which would never finish on a looping list.
    if (!fault) fault = check_read_entries(size / 8 + 1);
    if (fault) {
        free_list(active_entries);
        return fault;
    }

    // Whatever was read must come back unchanged through the writer.
    state_view first = capture_state();
    // open_memstream sets the pointer and length reliably only on a flush or close, so both are
    // used after fclose, and the buffer is released with free.
    char *text = nullptr;
    size_t text_len = 0;
    FILE *out = open_memstream(&text, &text_len);
    write_state_stream(out);
    fclose(out);
    // The first list can go now: first holds copies and the written text stands on its own.
    free_list(active_entries);

    reset_runtime_state();
    // Values chosen to stand out: a field that the second read does not set keeps one of them and
    // differs from first, instead of agreeing because it was left over.
    runlevel = this_level = prev_level = '?';
    kill_delay = boot_done = wtmp_reboot_count = utmp_reboot_count = -77;
    pending_signals.store(0xdeadu);
    FILE *back = fmemopen(text, text_len, "r");
    int again = read_state_stream(back);
    fclose(back);
    free(text);
    if (again != 0)
        fault = "written stream does not read back";
    else if (!(capture_state() == first))
        fault = "written stream reads back differently";
    free_list(active_entries);
    reset_runtime_state();
    return fault;
}

// ---------------------------------------------------------------------------------------------
// Environment requests.

inline const char *check_extra_env() {
    // Checks the rules that hold for the slots after any request, whatever it contained. Empty
    // slots may lie between filled ones and are passed over.
    for (int i = 0; i < EXTRA_ENV_SLOTS; i++) {
        const char *s = extra_env[i];
        if (!s) continue;
        if (strncmp(s, "INIT_", 5) != 0) return "slot holds a name without INIT_";
        const char *eq = strchr(s, '=');
        if (!eq) return "slot holds a text without =";
        if (strlen(s) >= CTL_PAYLOAD_SIZE) return "slot text longer than a payload";
        size_t name_len = static_cast<size_t>(eq - s);
        // The compared length includes the equals sign, so INIT_A=1 and INIT_AB=2 count as
        // different names: for the first, the seven characters "INIT_A=" are compared.
        for (int j = i + 1; j < EXTRA_ENV_SLOTS; j++)
            if (extra_env[j] && strncmp(extra_env[j], s, name_len + 1) == 0) return "one name in two slots";
    }
    return nullptr;
}

inline void clear_extra_env() {
    // Taken by reference so that the slot itself becomes null; otherwise the next clearing would
    // free the same text again.
    for (char *&slot : extra_env) {
        free(slot);
        slot = nullptr;
    }
}

// The slots after a request, worked out independently of the implementation's order of steps.
inline void model_set_env(std::string model[EXTRA_ENV_SLOTS], const char *p, size_t size) {
    for (size_t pos = 0; pos < size && p[pos] != '\0';) {
        const char *nul = static_cast<const char *>(memchr(p + pos, '\0', size - pos));
        // A last text without its NUL is dropped, and the texts before it keep their effect. An
        // empty text ends the list in the loop's condition.
        if (!nul) return;
        std::string text(p + pos, nul);
        // Moves on before the filters below, so that a skipped text is not looked at again.
        pos += text.size() + 1;
        if (text.rfind("INIT_", 0) != 0) continue;
        size_t eq = text.find('=');
        // For a text without an equals sign, substr takes all of it, so "INIT_A" also yields the
        // key "INIT_A=". Its slot is then cleared and nothing is stored: such a text removes the
        // variable.
        std::string key = text.substr(0, eq) + "=";
        for (int i = 0; i < EXTRA_ENV_SLOTS; i++)
            if (model[i].rfind(key, 0) == 0) model[i].clear();
        if (eq == std::string::npos) continue;
        // A new value goes into the first empty slot, not necessarily the one just cleared: with
        // slot 0 empty and INIT_B=2 in slot 1, INIT_B=3 lands in slot 0. When all slots are taken,
        // the text is dropped.
        for (int i = 0; i < EXTRA_ENV_SLOTS; i++)
            if (model[i].empty()) {
                model[i] = text;
                break;
            }
    }
}

inline const char *compare_extra_env(const std::string model[EXTRA_ENV_SLOTS]) {
    for (int i = 0; i < EXTRA_ENV_SLOTS; i++) {
        // A null slot and an empty model text both mean unused. A slot holding an empty string
        // would look the same here, but check_extra_env runs first and refuses it.
        std::string have = extra_env[i] ? extra_env[i] : "";
        if (have != model[i]) return "slots differ from the expected ones";
    }
    return nullptr;
}

// Several requests in a row: each is a length byte pair (taken modulo 369) and that many bytes.
inline const char *run_child_env(const uint8_t *data, size_t size) {
    // The slots are process-wide, so they are emptied here and again at the end. Between the
    // requests of one input they are kept, which lets a later request replace or remove what an
    // earlier one set.
    clear_extra_env();
    std::string model[EXTRA_ENV_SLOTS];
    const char *fault = nullptr;
    size_t at = 0;
    while (at + 2 <= size && !fault) {
        // The high byte comes first: the bytes 1 and 114 make 370, and 370 % 369 = 1. Lengths from
        // 0 to a full payload are thus possible, and the next step cuts them to what is left.
        size_t want = (static_cast<size_t>(data[at]) << 8 | data[at + 1]) % (CTL_PAYLOAD_SIZE + 1);
        at += 2;
        size_t len = want < size - at ? want : size - at;
        // Lives for one round only, so a slot that still pointed into the payload would be read
        // after its release in a later check.
        exact_copy payload(data + at, len);
        at += len;
        set_extra_env(payload.bytes, len);
        model_set_env(model, payload.bytes, len);
        fault = check_extra_env();
        if (!fault) fault = compare_extra_env(model);
    }
    if (!fault) {
        // A hand-over block holds the environment, then the slots in order.
        char **block = build_child_env(false);
        size_t n = 0;
        while (environ[n]) n++;
        // k runs on through both parts of the block: first the n environment texts, then one place
        // for each filled slot. Empty slots take no place, and after the last one block[k] must be
        // the closing null.
        size_t k = 0;
        for (; k < n && !fault; k++)
            if (!block[k] || strcmp(block[k], environ[k]) != 0) fault = "block lost the process environment";
        for (int i = 0; i < EXTRA_ENV_SLOTS && !fault; i++) {
            if (!extra_env[i]) continue;
            if (!block[k] || strcmp(block[k], extra_env[i]) != 0) fault = "block lost a slot";
            k++;
        }
        if (!fault && block[k]) fault = "block holds more than environment and slots";
        free_env(block);
    }
    clear_extra_env();
    return fault;
}

// ---------------------------------------------------------------------------------------------
// Control requests as the server reads them.

inline const char *run_ctl_request(const uint8_t *data, size_t size) {
    exact_copy copy(data, size);
    ctl_request out;
    // A recognisable fill, kept a second time in untouched, shows whether a refused record left
    // the output alone down to the last byte.
    memset(&out, 0x5a, sizeof out);
    ctl_request untouched = out;
    bool ok = decode_ctl_request(copy.bytes, static_cast<ssize_t>(size), &out);
    int32_t magic = 0;
    if (size >= sizeof magic) memcpy(&magic, data, sizeof magic);
    // The magic is taken from the first bytes of the input, so this relies on it being the first
    // member of ctl_request. Bytes beyond a whole record are no reason to refuse it.
    bool expected = size >= sizeof(ctl_request) && magic == CTL_MAGIC;
    if (ok != expected) return ok ? "bogus record accepted" : "whole record refused";
    if (!ok) return memcmp(&out, &untouched, sizeof out) == 0 ? nullptr : "output written for a refused record";
    if (memcmp(&out, data, sizeof out) != 0) return "record differs from the bytes read";

    if (out.cmd == CTL_SET_CONSOLE) {
        char path[CTL_CONSOLE_PATH_MAX + 1];
        // With no zero byte in the buffer beforehand, a terminator found later must have been
        // written by console_request_path. The extra byte leaves room for it when the path fills
        // its whole area.
        memset(path, 0x5a, sizeof path);
        console_request_path(&out, path);
        const char *from = out.payload + CTL_CONSOLE_OFFSET;
        size_t len = strnlen(from, CTL_CONSOLE_PATH_MAX);
        if (memchr(path, '\0', sizeof path) == nullptr) return "console path not terminated";
        if (strlen(path) != len || memcmp(path, from, len) != 0) return "console path differs from the record";
    } else if (out.cmd == CTL_SET_ENV) {
        clear_extra_env();
        std::string model[EXTRA_ENV_SLOTS];
        set_extra_env(out.payload, sizeof out.payload);
        model_set_env(model, out.payload, sizeof out.payload);
        const char *fault = check_extra_env();
        if (!fault) fault = compare_extra_env(model);
        clear_extra_env();
        return fault;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The client's command line: the input's NUL-separated words follow the program name.

inline const char *run_client_args(const uint8_t *data, size_t size) {
    constexpr size_t MAX_WORDS = 64;
    std::vector<char *> argv;
    argv.push_back(strdup("init"));
    // No input is no word; otherwise every NUL ends one word (so "a\0" is "a" and "").
    for (size_t at = 0; size > 0 && at <= size && argv.size() < MAX_WORDS;) {
        // When at equals size, the search covers no bytes and finds nothing, so len is 0 and the
        // final empty word is made. at then becomes size + 1, which ends the loop.
        const void *end = memchr(data + at, '\0', size - at);
        size_t len = end ? static_cast<size_t>(static_cast<const uint8_t *>(end) - (data + at)) : size - at;
        char *word = static_cast<char *>(malloc(len + 1));
        memcpy(word, data + at, len);
        word[len] = '\0';
        argv.push_back(word);
        at += len + 1;
    }
    std::vector<char *> owned(argv); // getopt reorders argv
    std::vector<std::string> words;
    // Copies of the texts, taken before the null pointer is added, so that a change made inside a
    // word can be noticed afterwards.
    for (char *w : argv) words.emplace_back(w);
    argv.push_back(nullptr);

    // Fixed here because run_state_stream leaves other values in this global, and the result must
    // depend on the input alone.
    kill_delay = 5;
    opterr = 0; // getopt's diagnostics are not what is judged here
    ctl_request out;
    memset(&out, 0x5a, sizeof out);
    ctl_request untouched = out;
    int32_t delay = -12345;
    client_args r = build_client_request(static_cast<int>(argv.size() - 1), argv.data(), &out, &delay);

    const char *fault = nullptr;
    std::vector<std::string> after;
    for (size_t i = 0; i + 1 < argv.size(); i++) after.emplace_back(argv[i]);
    // The order may change, so both lists are sorted and only a lost, added or altered word makes
    // them differ.
    std::sort(after.begin(), after.end());
    std::sort(words.begin(), words.end());
    if (after != words) fault = "argument words changed";
    // Freed through the separate list, which holds each allocation once whatever became of argv.
    for (char *w : owned) free(w);
    if (fault) return fault;

    if (r != client_args::ok) {
        if (r != client_args::usage && r != client_args::too_large) return "result outside its set";
        if (memcmp(&out, &untouched, sizeof out) != 0 || delay != -12345) return "output written on failure";
        return nullptr;
    }
    if (out.magic != CTL_MAGIC) return "magic not set";
    if (out.cmd == CTL_SET_LEVEL) {
        // The range is tested before strchr, which would find the string's own terminator for
        // level 0 and converts its argument to char.
        if (out.level <= 0 || out.level > 127 || !strchr("0123456789SsQqAaBbCcUu", out.level))
            return "level outside the accepted set";
        if (out.sleep_time != delay) return "sleep time is not the delay";
        for (char c : out.payload)
            if (c) return "payload of a level request not zero";
        return nullptr;
    }
    if (out.cmd != CTL_SET_ENV) return "command neither level nor environment";
    if (out.level != 0 || out.sleep_time != 0) return "environment request carries level or delay";
    // Every text keeps its NUL and the final empty text inside the payload. (Texts behind an
    // empty -e text are sent too, so the list's end cannot be found from the front.)
    size_t last = CTL_PAYLOAD_SIZE;
    for (size_t i = 0; i < CTL_PAYLOAD_SIZE; i++)
        if (out.payload[i]) last = i;
    // An index equal to the payload size stands for a payload of zeros. Otherwise two bytes must
    // follow the last used one: with 368 bytes, index 365 still passes, leaving 366 and 367 for
    // the two NULs, and 366 fails.
    if (last != CTL_PAYLOAD_SIZE && last + 2 >= CTL_PAYLOAD_SIZE) return "no room left for the final empty text";
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The default level: initdefault entries and prompt replies.

inline int ascii_upper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// Input: a count byte, then per entry an action byte, a length byte and the levels; the rest is
// a series of replies, each a length byte (modulo 9) and its bytes.
inline const char *run_default_level(const uint8_t *data, size_t size) {
    size_t at = 0;
    // Once the input has run out, the fallback is returned and at stays put, so even an empty
    // input builds a valid case.
    auto next = [&](uint8_t fallback) -> uint8_t { return at < size ? data[at++] : fallback; };
    size_t count = next(0) % 8;
    // Sized once and never grown, because the next links point into the vector's storage.
    std::vector<proc_entry> entries(count);
    for (size_t i = 0; i < count; i++) {
        proc_entry &e = entries[i];
        memset(&e, 0, sizeof e);
        e.action = next(ACT_INITDEFAULT) % 16;
        // At most LEVELS_SIZE - 1 bytes are copied, so the last byte keeps the zero from memset
        // and terminates the text.
        size_t len = next(0) % LEVELS_SIZE;
        for (size_t k = 0; k < len && at < size; k++) e.levels[k] = static_cast<char>(data[at++]);
        e.next = i + 1 < count ? &entries[i + 1] : nullptr;
    }
    int expected = 0;
    for (const proc_entry &e : entries) {
        if (e.action != ACT_INITDEFAULT) continue;
        // The highest character wins: "1s3" gives s, which becomes S. Bytes from 0x80 up are
        // negative as signed char and never exceed -1, so a text of only such bytes gives 0, as an
        // empty one does. Only the first initdefault entry counts.
        int best = -1;
        for (const char *p = e.levels; *p; p++)
            if (static_cast<signed char>(*p) > best) best = static_cast<signed char>(*p);
        expected = best < 0 ? 0 : ascii_upper(best);
        break;
    }
    if (initdefault_char(count ? &entries[0] : nullptr) != expected) return "initdefault level wrong";

    int answer = 0;
    // Asks again until a reply is accepted or the input ends. Each round uses up at least the
    // length byte, so the loop ends even when every reply is empty.
    while (at < size && !is_default_level(answer)) {
        size_t len = data[at++] % 9;
        if (len > size - at) len = size - at;
        exact_copy reply(data + at, len);
        at += len;
        int got = judge_reply(reply.bytes, static_cast<ssize_t>(len));
        // A reply counts only as one character directly followed by a line end: "3\n" gives 3,
        // "34\n" gives 0. The length is tested first because a shorter copy has no second byte.
        bool counts = len >= 2 && reply.bytes[0] != '\0' && (reply.bytes[1] == '\r' || reply.bytes[1] == '\n');
        int want = counts ? ascii_upper(static_cast<unsigned char>(reply.bytes[0])) : 0;
        if (got != want) return "reply judged wrongly";
        answer = got;
    }
    // Zero is excluded first, since strchr would match it with the terminator of the set.
    if (answer != 0 && is_default_level(answer) && !strchr("0123456789S", answer)) return "invalid level taken";
    if (is_default_level(0)) return "NUL taken as a level";
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The wtmp reader of tarnwick-analyze, then the boots built from what it read and every text made
// of them.

inline const char *run_wtmp(const uint8_t *data, size_t size) {
    exact_copy copy(data, size);
    std::vector<wtmp_record> records;
    read_result r = read_records(reinterpret_cast<const uint8_t *>(copy.bytes), size, &records);
    if (records.size() != r.records) return "record count differs from the records kept";
    size_t whole = r.records * sizeof(utmp);
    // A file read to its end has its offset at size; any other status stops behind the last whole
    // record. With records of 384 bytes, a file of 1000 bytes cut in its third must report 768.
    if (whole > size || r.offset != (r.status == read_status::ok ? size : whole))
        return "offset does not follow the whole records";
    if ((r.status == read_status::empty) != (size == 0))
        return "empty said of a file with bytes, or not of an empty one";
    if (r.status == read_status::cut && size % sizeof(utmp) == 0) return "cut said of whole records";
    if (r.status == read_status::ok && size % sizeof(utmp) != 0) return "a cut record accepted";
    for (const wtmp_record &w : records) {
        if (!text_fits(w.id, sizeof w.id) || !text_fits(w.user, sizeof w.user) || !text_fits(w.line, sizeof w.line) ||
            !text_fits(w.host, sizeof w.host))
            return "text not terminated";
        if (w.usec < 0) return "time before the epoch accepted";
    }
    analysis a;
    // A fixed table, so that what build_boots and the texts do depends on the records alone. Input
    // records can match its ids si, w and r.
    a.table = {{"si", ACT_SYSINIT, "/etc/rc"}, {"w", ACT_WAIT, "/bin/w"}, {"r", ACT_RESPAWN, "/sbin/getty"}};
    // The running boot's kernel a second before the first record, process 1 at it.
    running_boot running{UNKNOWN_TIME, UNKNOWN_TIME};
    if (!records.empty()) running = {records[0].usec - 1000000, records[0].usec};
    a.boots = build_boots(records, a.table, running);
    a.now = records.empty() ? 0 : records.back().usec;
    a.width = 80;
    a.local_time = false;
    for (const boot_info &b : a.boots)
        for (const entry_run &run : b.runs)
            if (run.start == UNKNOWN_TIME && run.end == UNKNOWN_TIME) return "run with neither start nor end";
    // The positions matter to the loops below: 0 to 2 are the plain texts, 3 to 5 the JSON ones
    // and 6 the picture.
    std::string texts[] = {summary_text(a), blame_text(a), boots_text(a), summary_json(a),
                           blame_json(a),   boots_json(a), plot_svg(a)};
    for (const std::string &t : texts)
        if (t.empty() || t.back() != '\n') return "text empty or without its line end";
    if (texts[6].rfind("</svg>\n") != texts[6].size() - 7) return "picture not closed";
    // The plain texts may hold bytes from 0x80 up, but no control byte except the line end. The
    // cast is needed because a signed char of 0xe9 would be negative and pass for a control byte.
    for (size_t i = 0; i < 3; i++)
        for (char byte : texts[i])
            if (auto c = static_cast<unsigned char>(byte); (c < 0x20 && c != '\n') || c == 0x7f)
                return "a control byte of a record reaches the terminal";
    // Stricter than the loop above: here every byte from 0x7f up is refused as well, so other
    // characters must have been escaped.
    for (size_t i = 3; i < 7; i++)
        for (char byte : texts[i])
            if (auto c = static_cast<unsigned char>(byte); c >= 0x7f || (c < 0x20 && c != '\n'))
                return "a raw control or non-ASCII byte in JSON or SVG";
    return nullptr;
}

// ---------------------------------------------------------------------------------------------

struct target {
    const char *name;
    const char *(*run)(const uint8_t *, size_t);
};

// Pairs each reader's check with a name, so callers can pick one or run them all through the same
// signature. A new check has to be added here to be reached that way.
inline const target targets[] = {
    {"inittab", run_inittab},     {"state_stream", run_state_stream}, {"ctl_request", run_ctl_request},
    {"child_env", run_child_env}, {"client_args", run_client_args},   {"default_level", run_default_level},
    {"wtmp", run_wtmp},
};

} // namespace fuzz
