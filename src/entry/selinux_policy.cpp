#include "entry/selinux_policy.h"

#include <cerrno>
#include <dlfcn.h>
#include <selinux/selinux.h>
#include <sys/wait.h>
#include <unistd.h>

#include "table/paths.h"

static int call_library(int *enforce) {
    *enforce = 0;
    void *lib = dlopen(path_libselinux, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return -1;
    using load_fn = decltype(&selinux_init_load_policy);
    auto load = reinterpret_cast<load_fn>(dlsym(lib, "selinux_init_load_policy"));
    int result = load ? load(enforce) : -1;
    dlclose(lib);
    return result;
}

// How the child reports: loaded, not loaded, not loaded while enforcing.
constexpr int LOADED = 0;
constexpr int NOT_LOADED = 1;
constexpr int NOT_LOADED_ENFORCING = 2;

int load_selinux_policy(int *enforce) {
    *enforce = 0;
    // The library's work (and the pages of the C library it touches) stays in a child: the policy
    // and the mounts it makes are the kernel's, not the process's.
    pid_t pid = fork();
    if (pid < 0) return call_library(enforce);
    if (pid == 0) {
        int child_enforce = 0;
        if (call_library(&child_enforce) == 0) _exit(LOADED);
        _exit(child_enforce > 0 ? NOT_LOADED_ENFORCING : NOT_LOADED);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (!WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) == LOADED) return 0;
    if (WEXITSTATUS(status) == NOT_LOADED_ENFORCING) *enforce = 1;
    return -1;
}
