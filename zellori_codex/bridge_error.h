// The bridge's one error type: a user-facing text that is also its printed form.
#pragma once

#include <stdexcept>
#include <string>

namespace zellori::codex {

class BridgeError : public std::runtime_error {
public:
    explicit BridgeError(const std::string& description) : std::runtime_error(description) {}

    std::string description() const { return what(); }
};

}  // namespace zellori::codex
