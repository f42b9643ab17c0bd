// A pty pair opened from the test's side: the master reads what the program writes to the slave,
// and the slave stays open, so that the master never sees a hang-up when the program closes it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <unistd.h>

// Opens both ends (close-on-exec); raw: records arrive as written, no line discipline's changes.
// *master and *slave are set as each opens, so that the caller closes what did open on failure.
inline bool open_pty_pair(int *master, int *slave, std::string *name, bool raw) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) return false;
    char path[64];
    if (ptsname_r(*master, path, sizeof path) != 0) return false;
    *slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*slave < 0) return false;
    if (raw) {
        termios t{};
        if (tcgetattr(*slave, &t) != 0) return false;
        cfmakeraw(&t);
        (void)tcsetattr(*slave, TCSANOW, &t);
    }
    *name = path;
    return true;
}
