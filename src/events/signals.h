// Signals noted by handlers and acted on by the main loop; power events.
#pragma once

#include <csignal>
#include <cstdint>

void note_signal(int sig);
void handle_signals();
void trigger_power_entries(int status);
void on_stop(int sig);
void on_continue(int sig);

// The signals process 1 handles, in one table: the start-up installs their handlers from it, the
// waits let through the ones it marks as noted, handle_signals acts on their bits in the order it
// gives, and the hand-over keeps no other bit.
struct handled_signal {
    // The rows name only what they set (designated initializers); the rest is zero.
    int sig = 0;
    void (*handler)(int) = nullptr;                           // when flags lack SA_SIGINFO
    void (*info_handler)(int, siginfo_t *, void *) = nullptr; // when flags hold SA_SIGINFO
    int flags = 0;
    // A noted signal's handler sets its bit in pending_signals and handle_signals acts on it:
    // `step` is its place in that fixed order, counted from 1, and `act` its work, which clears
    // the bit. 0 and nullptr for a signal whose handler does all there is to do.
    int step = 0;
    void (*act)() = nullptr;
    int blocked = 0; // a signal held back while the handler runs (0: none)
    // Installed only in a container: on a machine the signal stays ignored.
    bool container_only = false;
};

// In the order of installation.
constexpr int HANDLED_SIGNAL_COUNT = 14;
extern const handled_signal handled_signals[HANDLED_SIGNAL_COUNT];

// The engines' stop signals: SIGTERM (as `init 0`), SIGRTMIN+3 (halt), SIGRTMIN+4 (power-off),
// SIGRTMIN+5 (reboot). The level each asks for and the environment request that comes first, as
// the end commands send it ("INIT_HALT" alone removes the variable; nullptr: none, as `init 0`
// sends none); level 0 for any other signal.
struct stop_request {
    char level;
    const char *halt;
};
stop_request stop_request_of(int sig);

// The bits of pending_signals that handle_signals acts on, and the same signals as a set.
uint32_t noted_signal_bits();
void noted_signal_set(sigset_t *set);
