#include "zellori_codex/event_output.h"

#include <string>

#include "common/file_descriptor.h"
#include "common/json_text.h"

namespace zellori::codex {

void output(const nlohmann::json& event) {
    std::string line = compactJSON(event, Slashes::plain);
    line += '\n';
    // One write keeps a line whole for the reader; a pipe may still take it in parts. A reader
    // that has gone leaves nobody to tell.
    writeAll(1, line);
}

}  // namespace zellori::codex
