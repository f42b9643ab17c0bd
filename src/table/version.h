// The version of this program: the boot and reload banners, every child's INIT_VERSION, the
// hand-over's build identity and the package version (cmake/users.cmake reads it from here).
#pragma once

#define TARNWICK_VERSION "2.86"
