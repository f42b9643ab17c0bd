#include "entry/selinux_policy.h"

#include <dlfcn.h>
#include <selinux/selinux.h>

#include "table/paths.h"

int load_selinux_policy(int *enforce) {
    *enforce = 0;
    void *lib = dlopen(path_libselinux, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return -1;
    using load_fn = decltype(&selinux_init_load_policy);
    auto load = reinterpret_cast<load_fn>(dlsym(lib, "selinux_init_load_policy"));
    int result = load ? load(enforce) : -1;
    // Loaded: the caller executes a fresh image at once, which has no use for the library either.
    if (result != 0) dlclose(lib);
    return result;
}
