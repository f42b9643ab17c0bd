// The process table of a unit test: entries built with defaults, and a fixture that points the
// path globals at files of a scratch directory and frees the table afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accounting/accounting.h"
#include "console/console.h"
#include "console/paths.h"
#include "entry/runtime_reset.h"
#include "table/entry_store.h"
#include "table/table.h"
#include "test_files.h"

// What an entry has beyond the fields that name it: its flags, its process and its command.
struct entry_extras {
    uint32_t flags = 0;
    int32_t pid = 0;
    const char *command = "/bin/true";
};

// An entry with these fields and everything else zero; the texts are cut to their fields, as the
// inittab's reader cuts them.
inline proc_entry make_entry(const char *id, const char *levels, int32_t action, const entry_extras &x = {}) {
    proc_entry e;
    memset(&e, 0, sizeof e);
    auto copy = [](char *field, size_t size, const char *text) {
        size_t n = strnlen(text, size - 1);
        memcpy(field, text, n);
        field[n] = '\0';
    };
    copy(e.id, sizeof e.id, id);
    copy(e.levels, sizeof e.levels, levels);
    copy(e.command, sizeof e.command, x.command);
    e.action = action;
    e.flags = x.flags;
    e.pid = x.pid;
    return e;
}

// make_entry in the table's own store, as the table holds its entries (free with
// free_entry_list); not linked.
inline proc_entry *new_entry(const char *id, const char *levels, int32_t action, const entry_extras &x = {}) {
    proc_entry *e = new_entry();
    *e = make_entry(id, levels, action, x);
    return e;
}

// new_entry appended to active_entries, so that the table keeps the order of the calls.
inline proc_entry *add_entry(const char *id, const char *levels, int32_t action, const entry_extras &x = {}) {
    proc_entry **tail = &active_entries;
    while (*tail) tail = &(*tail)->next;
    *tail = new_entry(id, levels, action, x);
    return *tail;
}

// The first entry of active_entries with this id, nullptr when there is none.
inline proc_entry *find_entry(const char *id) {
    for (proc_entry *e = active_entries; e; e = e->next)
        if (strcmp(e->id, id) == 0) return e;
    return nullptr;
}

// Gives a list's entries back to the store and empties its head.
inline void free_entry_list(proc_entry *&head) {
    free_entries(head);
    head = nullptr;
}

// Starts from the runtime state of a fresh process 1 with utmp, wtmp, the inittab, the power status
// and the control FIFO's path in a scratch directory, and a plain file as the console, which
// collects every message (terminal calls on it just fail). The console, utmp and wtmp exist and
// are empty; the others are the test's to make. Afterwards both tables are freed and the paths
// given back.
class TableFixture : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = {path_utmp, path_wtmp, path_inittab, path_powerstatus, path_initctl, console_path};
        reset_runtime_state();
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        console_ = dir_ + "/console";
        utmp_ = dir_ + "/utmp";
        wtmp_ = dir_ + "/wtmp";
        inittab_ = dir_ + "/inittab";
        power_ = dir_ + "/powerstatus";
        initctl_ = dir_ + "/initctl";
        for (const std::string *p : {&console_, &utmp_, &wtmp_}) ASSERT_TRUE(write_text(*p, "")) << *p;
        path_utmp = utmp_.c_str();
        path_wtmp = wtmp_.c_str();
        path_inittab = inittab_.c_str();
        path_powerstatus = power_.c_str();
        path_initctl = initctl_.c_str();
        console_path = console_.c_str();
    }
    void TearDown() override {
        free_entry_list(active_entries);
        free_entry_list(incoming_entries);
        reset_runtime_state();
        path_utmp = saved_.utmp;
        path_wtmp = saved_.wtmp;
        path_inittab = saved_.inittab;
        path_powerstatus = saved_.powerstatus;
        path_initctl = saved_.initctl;
        console_path = saved_.console;
    }

    scratch_dir scratch_;
    std::string dir_, console_, utmp_, wtmp_, inittab_, power_, initctl_;

private:
    struct {
        const char *utmp, *wtmp, *inittab, *powerstatus, *initctl, *console;
    } saved_{};
};
