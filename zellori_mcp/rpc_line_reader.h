// Reads the client's newline-delimited JSON-RPC lines from a file descriptor in 4096-byte chunks,
// refusing lines longer than 65536 bytes without holding them in memory.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

namespace zellori::mcp {

class RPCLineReader {
public:
    struct Line {
        std::string bytes;  // without its line feed
    };
    struct Oversized {};
    struct End {};
    using Result = std::variant<Line, Oversized, End>;

    static constexpr size_t maximumSize = 65536;

    explicit RPCLineReader(int fd = 0) : fd_(fd) {}

    Result next();

private:
    int fd_;
    char chunk_[4096];
    size_t position_ = 0;
    size_t count_ = 0;
    std::string line_;
    bool overflow_ = false;
    bool ended_ = false;
};

}  // namespace zellori::mcp
