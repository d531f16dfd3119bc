// Line edits between two texts (Myers' shortest edit script on the middle between the common
// prefix and suffix, bounded by its size or its edits) and their rendering as a unified diff
// without context lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zellori::mcp {

// Lines are the parts of a text split at every "\n": a text ending in "\n" has a last, empty
// line, and the empty text has one empty line.
std::vector<std::string_view> splitLines(std::string_view text);

struct Edit {
    size_t start = 0;                // 0-based line index in the old text
    size_t deleteCount = 0;          // old lines removed there
    std::vector<std::string> lines;  // new lines inserted there
    bool operator==(const Edit&) const = default;
};

// Two middle parts of at most this many line pairs always get a shortest edit script.
inline constexpr size_t maximumDiffPairs = 4000000;
// Larger middles get one when it has at most this number divided by their line count (old plus
// new) edits, as finding it costs about lines times edits; otherwise they are replaced whole.
// The costliest middle under the pair cap (3,999 lines, 3,999 edits) is about 16,000,000 of it,
// but at that figure the smallest middles over the cap took half as long again as that one in
// bench_line_diff; at half of it they take about three quarters of its time at most.
inline constexpr size_t maximumDiffWork = 8000000;

std::vector<Edit> edits(std::string_view from, std::string_view to);

// Without `from`: the whole of `to` as added lines against /dev/null. With `from` equal to `to`:
// no lines. Otherwise one hunk per edit, headed "--- oldURI" (or uri) and "+++ uri".
std::vector<std::string> unifiedDiff(const std::optional<std::string_view>& from,
                                     std::string_view to, std::string_view uri,
                                     const std::optional<std::string_view>& oldURI);

}  // namespace zellori::mcp
