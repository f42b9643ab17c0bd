// The old image's end of the hand-over: runtime state and table as text lines.
#include <cstdio>
#include <unistd.h>

#include "accounting/record_queue.h"
#include "console/away_text.h"
#include "handover/state_stream.h"
#include "log/log.h"
#include "table/table.h"

AWAY_TEXT static void write_entry(FILE *stream, const proc_entry *e) {
    fprintf(stream, "REC%s\n", e->id);
    fprintf(stream, "LEV%s\n", e->levels);
    for (const flag_name &flag : flag_name_table)
        if (has_flag(e, flag.bit)) fprintf(stream, "FL %s\n", flag.name);
    fprintf(stream, "PID%d\n", e->pid);
    fprintf(stream, "EXS%u\n", e->exit_status);
    // An action no keyword names is left out; the reader then gives the entry action 0.
    if (const char *keyword = action_keyword(e->action)) fprintf(stream, "AC %s\n", keyword);
    fprintf(stream, "CMD%s\n", e->command);
    fputs("EOR\n", stream);
}

AWAY_TEXT void write_state_stream(FILE *stream) {
    fprintf(stream, "VER%s\n", state_build_id);
    fprintf(stream, "-RL%c\n", runlevel);
    fprintf(stream, "-TL%c\n", this_level);
    fprintf(stream, "-PL%c\n", prev_level);
    fprintf(stream, "-SI%u\n", pending_signals.load());
    fprintf(stream, "-WR%d\n", wtmp_reboot_count);
    fprintf(stream, "-WU%d\n", utmp_reboot_count);
    fprintf(stream, "-ST%d\n", kill_delay);
    fprintf(stream, "-DB%d\n", boot_done);
    // The kernel's words are read at a fresh boot only: the one whose effect lasts goes along.
    fprintf(stream, "-QB%d\n", quiet_boot);
    // Records another writer still held back are written by the new image.
    char text[QUEUED_RECORD_TEXT_SIZE];
    for (size_t i = 0; i < queued_record_count(); i++)
        if (queued_record_text(queued_record_at(i), text, sizeof text) > 0) fprintf(stream, "-AQ%s\n", text);
    // So are the log messages the system log has not taken yet.
    char message[QUEUED_MESSAGE_TEXT_SIZE];
    for (size_t i = 0; i < queued_message_count(); i++)
        if (queued_message_text(queued_message_at(i), message, sizeof message) > 0) fprintf(stream, "-LQ%s\n", message);
    log_time lost_at{};
    if (unsigned lost = lost_message_count(&lost_at))
        if (lost_messages_text(lost, &lost_at, message, sizeof message) > 0) fprintf(stream, "-LL%s\n", message);
    for (const proc_entry *e = active_entries; e; e = e->next) write_entry(stream, e);
    fputs("END\n", stream);
}

AWAY_TEXT void write_state(int fd) {
    FILE *stream = fdopen(fd, "w");
    if (stream == nullptr) {
        close(fd);
        return;
    }
    // Write errors mean the reader is gone; there is nobody left to tell.
    write_state_stream(stream);
    (void)fclose(stream);
}
