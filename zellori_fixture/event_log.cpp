#include "zellori_fixture/event_log.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace zellori::fixture {

void logLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    // A log line that cannot be written is dropped: the service keeps serving.
    for (size_t written = 0; written < line.size();) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        written += static_cast<size_t>(n);
    }
}

}  // namespace zellori::fixture
