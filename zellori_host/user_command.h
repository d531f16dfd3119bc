// `zellori-host user …`: the host's accounts, their chat credentials and owner keys, changed
// in its store without starting the server (a running host sees a change at its next request).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zellori::host {

// Runs `zellori-host user ARGUMENTS…` (the arguments after "user") against host.sqlite3 in the
// data folder, `defaultDataDir` unless --data-dir names another, and answers the exit status:
// 0 done, 1 refused or failed (nothing changed), 2 a wrong command line.
int runUserCommand(const std::vector<std::string>& arguments, const std::string& defaultDataDir,
                   std::ostream& out, std::ostream& err);

extern const char userUsage[];

}  // namespace zellori::host
