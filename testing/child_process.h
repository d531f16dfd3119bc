// Runs a program of the build as a child with its standard input, output and error on pipes,
// so that tests can talk to it line by line. Standard error is collected in the background.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/file_descriptor.h"

namespace zellori::testing {

// The path of a program built by this project.
std::filesystem::path builtProgram(std::string_view name);

// `command` as it is, or run as the user nobody when the caller is root: for programs that
// refuse to run as root, such as the app.
std::vector<std::string> withoutRoot(std::vector<std::string> command);

// True when the process no longer runs. A zombie counts as ended: where nothing reaps orphans,
// a grandchild that has exited stays one.
bool processIsGone(pid_t pid);

struct ChildOptions {
    // Environment changes on top of the test's own environment: a value sets, nullopt unsets.
    std::map<std::string, std::optional<std::string>> environment;
    std::filesystem::path workingDirectory;
};

class ChildProcess {
public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration defaultTimeout{20000};

    ChildProcess(const std::vector<std::string>& arguments, const ChildOptions& options = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills and reaps a child that is still running.
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    void write(std::string_view bytes);
    void closeInput();

    // The next line of standard output without its line feed; nothing at end of output or
    // when the timeout passes first.
    std::optional<std::string> readLine(Duration timeout = defaultTimeout);
    // Everything left on standard output until it ends.
    std::string readRemainingOutput(Duration timeout = defaultTimeout);

    // Waits for the exit: the exit status, or 128 + signal number; nothing when the timeout
    // passes first (the destructor then kills the child). After an exit, standard error is
    // complete once the child's last writer has closed it (waited for up to two seconds).
    std::optional<int> wait(Duration timeout = defaultTimeout);

    // Standard error received so far.
    std::string standardError() const;
    // Waits until standard error holds `text` (the child may write it just after answering);
    // false when the timeout passes or standard error ends first.
    bool waitForStandardError(std::string_view text, Duration timeout = defaultTimeout) const;

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    FileDescriptor input_;
    FileDescriptor output_;
    FileDescriptor error_;
    std::string outputBuffer_;
    bool outputEnded_ = false;
    std::optional<int> status_;
    mutable std::mutex errorMutex_;
    std::string errorText_;
    bool errorEnded_ = false;
    mutable std::condition_variable errorChanged_;
    std::thread errorReader_;
};

}  // namespace zellori::testing
