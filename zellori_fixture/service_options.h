// The service's command line: zellori-fixture [PORT] [--port-file PATH] [--state-file PATH].
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zellori::fixture {

struct ServiceOptions {
    uint16_t port = 8765;
    std::optional<std::filesystem::path> portFile;
    std::optional<std::filesystem::path> stateFile;
};

// A refused command line; the message is the line to print, without its line feed.
class CommandLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program name. Throws CommandLineError.
ServiceOptions parseCommandLine(const std::vector<std::string>& arguments);

}  // namespace zellori::fixture
