/*
 * Spawns a program on three pipes and gives a test timed access to them. Standard output is pulled
 * on the caller's thread: the reading methods share one buffer that fill tops up from the pipe.
 * Standard error is collected by a thread that runs from construction to destruction and appends
 * under errorMutex_, so a child that writes much there does not block on a full pipe. A successful
 * wait stores the exit status, by which the destructor knows whether the child must still be
 * killed and reaped.
 */
#include "testing/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/file_descriptor.h"

extern char** environ;

namespace zellori::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The map holds one entry per name, so an override replaces the inherited value instead of adding
// a second one: PATH=/bin with an override of /opt yields just PATH=/opt.
std::vector<std::string> childEnvironment(const ChildOptions& options) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        size_t equals = text.find('=');
        if (equals != std::string_view::npos) {
            variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
        }
    }
    for (const auto& [name, value] : options.environment) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : variables) {
        result.push_back(name + "=" + value);
    }
    return result;
}

// Clamps at 0 because poll takes a negative timeout as no limit at all.
int remainingMilliseconds(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::filesystem::path builtProgram(std::string_view name) {
    return std::filesystem::path(ZELLORI_BIN_DIR) / name;
}

std::vector<std::string> withoutRoot(std::vector<std::string> command) {
    if (::geteuid() == 0) {
        // setpriv executes the command in its own place, so the spawned pid stays the program's.
        // The closing "--" keeps it from taking the command's arguments as its own options.
        command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                         "--clear-groups", "--"});
    }
    return command;
}

bool processIsGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return true;
    }
    // The state follows the command name, which is in parentheses and may hold anything.
    size_t end = text.rfind(')');
    // In "7 (a) b) Z 1" the last parenthesis is at 7, so the state is the character at 9, past the
    // space.
    return end != std::string::npos && text.substr(end + 2, 1) == "Z";
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const ChildOptions& options) {
    Pipe in = makePipe();
    Pipe out = makePipe();
    Pipe err = makePipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    // The child changes directory before it executes the program, so a relative program path is
    // resolved from there.
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // envp points into these strings, so they must stay alive and unchanged until the spawn call
    // returns.
    std::vector<std::string> environment = childEnvironment(options);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    int result = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and errno is not consulted. Throwing here is
    // still simple, as no reader thread has been started.
    if (result != 0) {
        throw std::system_error(result, std::generic_category(), "spawn " + arguments.at(0));
    }
    // The child's ends close with the pipes when this constructor returns.
    input_ = std::move(in.write);
    output_ = std::move(out.read);
    error_ = std::move(err.read);
    // A child that exits early must not kill the test with SIGPIPE on the next write.
    ::signal(SIGPIPE, SIG_IGN);
    errorReader_ = std::thread([this] {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(error_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Taken only after read has returned, so a silent child does not hold the lock against
            // callers.
            std::lock_guard lock(errorMutex_);
            // A read error ends the collection just like end of file; the flag releases waiters
            // that would otherwise sit out their timeout.
            if (n <= 0) {
                errorEnded_ = true;
                errorChanged_.notify_all();
                return;
            }
            errorText_.append(buffer, static_cast<size_t>(n));
            errorChanged_.notify_all();
        }
    });
}

ChildProcess::~ChildProcess() {
    // Once wait has reaped the child, its pid may be reused by another process and must not be
    // signalled.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    input_.reset();
    output_.reset();
    // Standard error closes after its reader has seen the end.
    errorReader_.join();
}

void ChildProcess::write(std::string_view bytes) {
    if (std::error_code error = writeAll(input_.get(), bytes)) {
        throw std::system_error(error, "write to child");
    }
}

void ChildProcess::closeInput() {
    input_.reset();
}

// Makes one attempt to add output before the deadline. True tells the caller to look again, but
// does not promise new bytes: an interrupted read returns it too.
bool ChildProcess::fill(Clock::time_point deadline) {
    if (outputEnded_) {
        return false;
    }
    pollfd descriptor{output_.get(), POLLIN, 0};
    // A deadline already past gives a timeout of 0, which still picks up output that is waiting.
    int ready = ::poll(&descriptor, 1, remainingMilliseconds(deadline));
    if (ready <= 0) {
        return false;
    }
    char buffer[65536];
    ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
    if (n <= 0) {
        if (n < 0 && errno == EINTR) {
            return true;
        }
        outputEnded_ = true;
        return false;
    }
    outputBuffer_.append(buffer, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> ChildProcess::readLine(Duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the pipe is read, since one read may bring several lines.
        // From "a\nbc" this returns "a" and keeps "bc" for the next call.
        size_t newline = outputBuffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = outputBuffer_.substr(0, newline);
            outputBuffer_.erase(0, newline + 1);
            return line;
        }
        if (!fill(deadline)) {
            return std::nullopt;
        }
    }
}

std::string ChildProcess::readRemainingOutput(Duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    // After a timeout this is what has come so far; the buffer is left empty either way.
    return std::exchange(outputBuffer_, {});
}

std::optional<int> ChildProcess::wait(Duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status;
        // WNOHANG returns at once, so the loop can keep to its deadline. The deadline is checked
        // afterwards, so even a zero timeout asks once.
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A child killed by SIGKILL, signal 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::unique_lock lock(errorMutex_);
            // A grandchild may hold standard error open after the child's exit, hence the bound.
            errorChanged_.wait_for(lock, std::chrono::seconds(2), [this] { return errorEnded_; });
            return status_;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ChildProcess::waitForStandardError(std::string_view text, Duration timeout) const {
    std::unique_lock lock(errorMutex_);
    return errorChanged_.wait_for(lock, timeout, [&] {
        // The end of standard error also stops the wait, so the text is searched for again below,
        // still under the lock.
        return errorText_.find(text) != std::string::npos || errorEnded_;
    }) && errorText_.find(text) != std::string::npos;
}

std::string ChildProcess::standardError() const {
    std::lock_guard lock(errorMutex_);
    return errorText_;
}

}  // namespace zellori::testing
