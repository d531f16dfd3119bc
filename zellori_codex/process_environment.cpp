/*
 * Copies the process's environment into a sorted map and looks names up in it.
 */
#include "zellori_codex/process_environment.h"

#include <string_view>

extern char** environ;

namespace zellori::codex {

Environment currentEnvironment() {
    Environment environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        size_t equals = text.find('=');
        if (equals != std::string_view::npos) {
            // Splits at the first equals sign, so A=b=c gives A the value b=c; emplace keeps the
            // first of duplicate names.
            environment.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    return environment;
}

std::optional<std::string> lookup(const Environment& environment, const std::string& name) {
    auto found = environment.find(name);
    if (found == environment.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace zellori::codex
