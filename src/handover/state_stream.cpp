// The tags of the state stream and the line readers that both header and entries use.
#include "handover/state_stream.h"

#include <cstring>

#include "console/away_text.h"
#include "table/table.h"
#include "table/version.h"

const state_tag state_tag_table[STATE_TAG_COUNT] = {
    {"VER", TAG_VER}, {"END", TAG_END}, {"REC", TAG_REC}, {"EOR", TAG_EOR}, {"LEV", TAG_LEV}, {"FL ", TAG_FL},
    {"AC ", TAG_AC},  {"CMD", TAG_CMD}, {"PID", TAG_PID}, {"EXS", TAG_EXS}, {"-RL", TAG_RL},  {"-TL", TAG_TL},
    {"-PL", TAG_PL},  {"-SI", TAG_SI},  {"-WR", TAG_WR},  {"-WU", TAG_WU},  {"-ST", TAG_ST},  {"-DB", TAG_DB},
    {"-AQ", TAG_AQ},  {"-LQ", TAG_LQ},  {"-LL", TAG_LL},  {"-QB", TAG_QB},
};

const flag_name flag_name_table[FLAG_NAME_COUNT] = {
    {"RU", F_RUNNING},
    {"DE", F_DEMAND},
    {"XD", F_EXECUTED},
    {"WT", F_WAITING},
};

const char state_build_id[] = "tarnwick-init " TARNWICK_VERSION " (C++20 handover 1)";

AWAY_TEXT int read_tag(FILE *stream) {
    char tag[3];
    for (int i = 0; i < 3; i++) {
        int c = getc(stream);
        if (c == EOF) return -1;
        if (c == '\n') {
            // A line shorter than a tag: leave its line feed for skip_line, so that the caller
            // drops this line only and not the one behind it.
            (void)ungetc(c, stream);
            return 0;
        }
        tag[i] = static_cast<char>(c);
    }
    for (const state_tag &row : state_tag_table)
        if (memcmp(row.tag, tag, 3) == 0) return row.code;
    return 0;
}

AWAY_TEXT int skip_line(FILE *stream) {
    int c;
    while ((c = getc(stream)) != EOF)
        if (c == '\n') return 1;
    return 0;
}

AWAY_TEXT int read_field(char *buffer, int size, FILE *stream) {
    int stored = 0;
    bool cut = false;
    int c;
    while ((c = getc(stream)) != EOF && c != '\n') {
        if (stored < size - 1)
            buffer[stored++] = static_cast<char>(c);
        else
            cut = true;
    }
    if (size > 0) buffer[stored] = '\0';
    return c == '\n' && !cut ? 1 : 0;
}
