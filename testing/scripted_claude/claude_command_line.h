// The options of the Claude command-line tool that Zellori's client script passes, read the way
// the real tool reads them, so that a script passing anything else fails here as it would there.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zellori::scripted {

// A refusal of the command line; `what()` is the tool's own error line.
class CommandLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ClaudeCommandLine {
    bool print = false;
    bool verbose = false;
    bool strictMCPConfig = false;
    std::optional<std::string> outputFormat;
    // Each a file path or an inline JSON text, as the real tool takes them.
    std::vector<std::string> mcpConfigs;
    std::optional<std::vector<std::string>> tools;
    std::vector<std::string> allowedTools;
    std::optional<std::string> resume;
    std::optional<std::string> sessionId;
    // The prompt given as an argument; without one, it is read from standard input.
    std::optional<std::string> prompt;
};

// Reads the arguments (without the program name) and checks what the real tool checks before
// it runs a turn in print mode; throws CommandLineError.
ClaudeCommandLine parseClaudeCommandLine(const std::vector<std::string>& arguments);

bool isUUID(const std::string& text);

}  // namespace zellori::scripted
