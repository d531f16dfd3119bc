#include "zellori_fixture/event_log.h"

#include <string>

#include "common/file_descriptor.h"

namespace zellori::fixture {

void logLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    // A log line that cannot be written is dropped: the service keeps serving.
    writeAll(2, line);
}

}  // namespace zellori::fixture
