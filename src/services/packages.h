// The Debian packages behind the supervised daemons: which package a program came from (dpkg's
// file lists), and the /etc/init.d entries that lead a package's name to process 1 when the
// package ships no init script of its own (Debian 12's rsyslog and dropbear-bin ship none), so
// that `service NAME ACTION` and invoke-rc.d find the daemon by its package's name.
#pragma once

#include <string>
#include <vector>

#include "services/supervised.h"

// The files dpkg lists for the installed package name (every architecture's list); empty for
// a name that is no package name or no installed package.
using package_files = std::vector<std::string>;
package_files files_of_package(const char *name);

// Whether the package's files hold the program: its path, or a path of the same name that
// resolves to the same file (a package lists /lib/... where the program is named /usr/lib/...).
bool package_holds(const package_files &files, const char *program, const char *canonical);

// The package of each entry's program ("" when none lists it), in one pass over dpkg's lists.
std::vector<std::string> packages_of(const std::vector<supervised_daemon> &entries);

// Makes /etc/init.d/PACKAGE a link to the package's script for supervised daemons for each
// respawn entry whose program's package has no init script (none by its name, by the program's
// name, nor one whose DAEMON= is that program) and runs in no other entry, and removes the links
// of its own that no entry needs any more. One line on out for each link made or removed.
void refresh_script_links(const std::vector<supervised_daemon> &entries, FILE *out);
