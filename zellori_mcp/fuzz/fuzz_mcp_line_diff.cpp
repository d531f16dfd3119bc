// Diffs two arbitrary texts (the input split at its first NUL byte) and checks that the edits
// turn the old lines into the new ones and that the unified diff counts them consistently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zellori_mcp/line_diff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zellori::mcp;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    std::string_view from = input.substr(0, split);
    std::string_view to =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    std::vector<std::string_view> oldLines = splitLines(from);
    std::vector<std::string> applied(oldLines.begin(), oldLines.end());
    std::vector<Edit> result = edits(from, to);
    size_t changedLines = 0;
    for (auto edit = result.rbegin(); edit != result.rend(); ++edit) {
        if (edit->start + edit->deleteCount > applied.size()) {
            std::abort();
        }
        auto at = applied.begin() + static_cast<std::ptrdiff_t>(edit->start);
        at = applied.erase(at, at + static_cast<std::ptrdiff_t>(edit->deleteCount));
        applied.insert(at, edit->lines.begin(), edit->lines.end());
        changedLines += edit->deleteCount + edit->lines.size();
    }
    std::vector<std::string_view> newLines = splitLines(to);
    if (applied != std::vector<std::string>(newLines.begin(), newLines.end())) {
        std::abort();
    }
    std::vector<std::string> diff = unifiedDiff(from, to, "new", "old");
    size_t bodyLines = 0;
    for (const std::string& line : diff) {
        bodyLines +=
            !line.starts_with("@@") && !line.starts_with("--- ") && !line.starts_with("+++ ");
    }
    // Every edited line appears once as "-" or "+"; a line that itself starts with "-- " or
    // "++ " is counted out above, so the diff may only show fewer.
    if (bodyLines > changedLines) {
        std::abort();
    }
    return 0;
}
