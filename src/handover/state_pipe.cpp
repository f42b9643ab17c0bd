// The pipe that carries the state across the exec, and its recognition in the new image.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "console/away_text.h"
#include "handover/re_exec.h"

AWAY_TEXT static bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

AWAY_TEXT int make_state_pipe(int fd) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) return -1;
    int reader = ends[0];
    int writer = ends[1];
    if (writer == fd) {
        // The write end landed on the number the read end needs: move it out of the way first.
        int moved = fcntl(writer, F_DUPFD_CLOEXEC, 0);
        close(writer);
        if (moved < 0) {
            close(reader);
            return -1;
        }
        writer = moved;
    }
    if (reader != fd) {
        // The copy comes without close-on-exec, which is what the exec must keep.
        if (dup3(reader, fd, 0) < 0) {
            close(reader);
            close(writer);
            return -1;
        }
        close(reader);
    } else if (fcntl(fd, F_SETFD, 0) < 0) {
        close(reader);
        close(writer);
        return -1;
    }
    // An empty pipe takes 8 bytes at once.
    if (!write_all(writer, STATE_MARKER, STATE_MARKER_LEN)) {
        close(fd);
        close(writer);
        return -1;
    }
    return writer;
}

int probe_state_pipe(int fd) {
    if (fd < 0) return 0;
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 0) <= 0 || !(readable.revents & POLLIN)) return 0;
    // One read: it was readable, so this does not wait, and a marker is never split.
    char head[STATE_MARKER_LEN];
    ssize_t n;
    do n = read(fd, head, sizeof head);
    while (n < 0 && errno == EINTR);
    if (n != STATE_MARKER_LEN) return 0;
    return memcmp(head, STATE_MARKER, STATE_MARKER_LEN) == 0 ? 1 : 0;
}
