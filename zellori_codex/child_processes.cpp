/*
 * Starts child processes with posix_spawn and keeps their pids, so that another thread can end
 * them together. launch spawns and registers a child, and RPCProcess takes it out with forget just
 * before reaping it. Each child leads its own process group, which lets stopAll reach a child's
 * descendants through the child's pid. One mutex guards the list and the cancelled flag, and once
 * stopAll has set that flag, launch refuses for good.
 */
#include "zellori_codex/child_processes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>
#include <thread>

#include <spawn.h>

#include "zellori_codex/bridge_error.h"

namespace zellori::codex {
namespace {

// The bridge blocks SIGTERM and SIGINT (its signal thread waits for them) and ignores SIGPIPE;
// a child must start with none of that, or it could not be stopped the ordinary way.
class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&attributes_);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int signal : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGQUIT}) {
            sigaddset(&defaults, signal);
        }
        // Both a blocked and an ignored signal stay that way across exec, so the mask and the
        // dispositions each have to be reset.
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        // Zero makes the child the leader of a group whose id is its own pid.
        posix_spawnattr_setpgroup(&attributes_, 0);
        // Without its flag, each attribute set above would have no effect.
        posix_spawnattr_setflags(
            &attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

class FileActions {
public:
    explicit FileActions(const ChildCommand& command) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_adddup2(&actions_, command.input, 0);
        posix_spawn_file_actions_adddup2(&actions_, command.output, 1);
        posix_spawn_file_actions_adddup2(&actions_, command.error, 2);
        // An empty directory leaves the child in the bridge's own.
        if (!command.workingDirectory.empty()) {
            posix_spawn_file_actions_addchdir_np(&actions_, command.workingDirectory.c_str());
        }
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

pid_t spawn(const ChildCommand& command) {
    // The child changes its directory before exec, so a relative program path is taken from
    // the bridge's own directory here, where it was given.
    std::string executable = std::filesystem::absolute(command.executable).string();
    std::vector<std::string> argumentTexts{command.executable.filename().string()};
    argumentTexts.insert(argumentTexts.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    // argv points into these strings, so the vector is complete before the first pointer is taken;
    // growing it later could leave the pointers dangling.
    for (std::string& argument : argumentTexts) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    for (const auto& [name, value] : command.environment) {
        entries.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    FileActions actions(command);
    SpawnAttributes attributes;
    pid_t child = -1;
    int result = ::posix_spawn(&child, executable.c_str(), actions.get(), attributes.get(),
                               argv.data(), envp.data());
    // posix_spawn returns the error number itself and does not report through errno.
    if (result != 0) {
        throw std::system_error(result, std::generic_category(),
                                "Could not start " + command.executable.string());
    }
    return child;
}

}  // namespace

ChildProcesses& ChildProcesses::shared() {
    static ChildProcesses* registry = new ChildProcesses;
    return *registry;
}

// The lock is held across the spawn, so a concurrent stopAll either finds the child in the list or
// makes this call throw; no child can slip between the check and the registration.
pid_t ChildProcesses::launch(const ChildCommand& command) {
    std::lock_guard guard(lock_);
    if (cancelled_) {
        throw BridgeError("Turn stopped.");
    }
    pid_t child = spawn(command);
    children_.push_back(child);
    return child;
}

void ChildProcesses::forget(pid_t child) {
    std::lock_guard guard(lock_);
    std::erase(children_, child);
}

void ChildProcesses::stopAll() {
    std::vector<pid_t> children;
    {
        // Works on a copy, so that the lock is free during the half-second sleep and forget is not
        // held up.
        std::lock_guard guard(lock_);
        cancelled_ = true;
        children = children_;
    }
    for (pid_t child : children) {
        ::killpg(child, SIGTERM);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (pid_t child : children) {
        if (processGroupExists(child)) {
            ::killpg(child, SIGKILL);
        }
    }
}

// Signal 0 only probes. An error other than ESRCH, such as EPERM, still means the group is there.
bool processGroupExists(pid_t group) {
    return ::killpg(group, 0) == 0 || errno != ESRCH;
}

}  // namespace zellori::codex
