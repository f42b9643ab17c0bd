// A datagram socket bound at a path, as a system logger binds /dev/log, whose queue holds qlen
// datagrams. The kernel takes that limit from net.unix.max_dgram_qlen of the network namespace the
// socket is made in: a thread of its own makes it in a new namespace with the limit set, so that a
// test does not depend on the machine's setting. The socket works from any namespace by its path.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The socket (close-on-exec), or -1.
inline int bind_log_socket(const std::string &path, int qlen) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int made = -1;
    std::thread maker([&] {
        if (unshare(CLONE_NEWNET) != 0) return;
        int limit = open("/proc/sys/net/unix/max_dgram_qlen", O_WRONLY | O_CLOEXEC);
        if (limit < 0) return;
        std::string value = std::to_string(qlen);
        bool set = write(limit, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        close(limit);
        if (!set) return;
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        (void)unlink(path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            return;
        }
        (void)chmod(path.c_str(), 0666);
        made = fd;
    });
    maker.join();
    return made;
}

// A stream socket listening at path, as a stream logger listens on /dev/log, whose accept backlog
// is full: its connections wait in *fillers (close them to make room). A further non-blocking
// connect is answered with EAGAIN. The listener (close-on-exec), or -1.
inline int listen_with_full_backlog(const std::string &path, std::vector<int> *fillers) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 0) != 0) {
        close(listener);
        return -1;
    }
    while (fillers->size() < 100) {
        int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (c < 0) break;
        if (connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            bool full = errno == EAGAIN;
            close(c);
            if (full) return listener;
            break;
        }
        fillers->push_back(c);
    }
    for (int c : *fillers) close(c);
    fillers->clear();
    close(listener);
    return -1;
}
