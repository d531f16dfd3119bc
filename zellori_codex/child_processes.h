// The registry of the bridge's children, so that a stop signal can end every one of them (and
// everything they started) from another thread while the turn blocks in a read.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "zellori_codex/process_environment.h"

namespace zellori::codex {

// What to start: the child gets exactly `environment`, and the three descriptors as its
// standard input, output and error.
struct ChildCommand {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    Environment environment;
    std::filesystem::path workingDirectory;
    int input = -1;
    int output = -1;
    int error = -1;
};

class ChildProcesses {
public:
    // The one registry of this process; never destroyed, because the signal thread may still
    // use it while the process exits.
    static ChildProcesses& shared();

    // Starts the child as the leader of a new process group and registers it. Fails with
    // "Turn stopped." once `stopAll` has run, or with the reason the start failed.
    pid_t launch(const ChildCommand& command);
    void forget(pid_t child);
    // SIGTERM to the group of every registered child, then SIGKILL half a second later to the
    // groups that still exist. Blocks for that half second; it runs on the signal thread.
    void stopAll();

private:
    std::mutex lock_;
    std::vector<pid_t> children_;
    bool cancelled_ = false;
};

// True while any process of the group `group` exists (a zombie counts).
bool processGroupExists(pid_t group);

}  // namespace zellori::codex
