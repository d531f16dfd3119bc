/*
 * Splits a byte stream into lines, one per call of next. Unread chunk bytes and a partial line
 * carry over between calls. A failed read counts as the end, which is final.
 */
#include "zellori_mcp/rpc_line_reader.h"

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace zellori::mcp {

RPCLineReader::Result RPCLineReader::next() {
    for (;;) {
        if (position_ == count_) {
            ssize_t n = 0;
            if (!ended_) {
                do {
                    n = ::read(fd_, chunk_, sizeof chunk_);
                } while (n < 0 && errno == EINTR);
            }
            if (n <= 0) {
                ended_ = true;
                if (overflow_) {
                    overflow_ = false;
                    return Oversized{};
                }
                // A last line without a line feed still counts; the call after it returns End.
                if (!line_.empty()) {
                    return Line{std::exchange(line_, {})};
                }
                return End{};
            }
            position_ = 0;
            count_ = static_cast<size_t>(n);
        }
        char byte = chunk_[position_++];
        if (byte == '\n') {
            if (overflow_) {
                overflow_ = false;
                return Oversized{};
            }
            return Line{std::exchange(line_, {})};
        }
        if (overflow_) {
            continue;
        }
        // Exactly 65536 bytes still pass. One more drops the line, and the rest is skipped up to
        // its line feed.
        if (line_.size() == maximumSize) {
            line_.clear();
            line_.shrink_to_fit();
            overflow_ = true;
            continue;
        }
        line_ += byte;
    }
}

}  // namespace zellori::mcp
