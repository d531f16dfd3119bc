#include "zellori_codex/event_output.h"

#include <cerrno>
#include <string>

#include <unistd.h>

#include "common/json_text.h"

namespace zellori::codex {

void output(const nlohmann::json& event) {
    std::string line = compactJSON(event, Slashes::plain);
    line += '\n';
    // One write keeps a line whole for the reader; a pipe may still take it in parts.
    for (size_t written = 0; written < line.size();) {
        ssize_t n = ::write(1, line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        written += static_cast<size_t>(n);
    }
}

}  // namespace zellori::codex
