// What process 1 must keep true, as a small simulation of its table, levels and environment slots.
// The driver applies every action both to the real process 1 and to this model, then compares.
#pragma once

#include <map>
#include <string>
#include <vector>

// What an entry's command does once started.
enum class kind { sleeper, ignores_term, orphans, instant, shell };

struct model_def {
    std::string id, levels, action;
    kind what = kind::instant;
    bool plus = false; // "+" command: never recorded
    long marker = 0;   // the sleep argument that identifies its process
};

struct model_entry {
    model_def def;
    bool running = false, executed = false, demand = false, waiting = false, throttled = false;
    long run_marker = 0; // marker of the running process (the command it was started with)
    bool run_plus = false;
    kind run_what = kind::instant; // what the running process does (its command may have changed)
    int launches = 0;              // since the last throttling reset (only sleepers count)
};

struct model {
    // The file.
    std::vector<model_def> file;  // entries in file order
    std::vector<std::string> bad; // bad lines appended after the entries
    enum { normal, empty, missing } file_state = normal;
    char initdefault = '3';

    // Process 1.
    std::vector<model_entry> table;
    char runlevel = '#', this_level = 'N', prev_level = 'N';
    bool boot_done = false;
    long reexecs = 0;
    long run_lvl_records = 0;          // RUN_LVL records written since wtmp was last made anew
    std::map<std::string, long> trips; // per id: times its throttling tripped, one message each
    bool console_gone = false;         // the world: the console's device is away
    std::vector<std::string> slots = std::vector<std::string>(16);
    std::vector<std::string> inherited; // INIT_ texts process 1 itself holds after a re-exec

    std::string render() const; // the inittab text for the file as it stands
    void boot();                // first load and the boot phases
    void request(char c);       // a runlevel request for the character c
    void reload();              // SIGHUP
    void set_env(const std::vector<std::string> &texts);
    void ended(size_t index);                   // the process of table[index] ended
    void settle();                              // the main loop's passes until nothing changes
    std::vector<std::string> child_env() const; // the INIT_ texts of a child started now

private:
    std::vector<model_def> read_file() const;
    void load();
    void reset_throttling();
    void walk();
    bool advance();
};

bool power_class(const std::string &action);
bool event_triggered(const std::string &action);
