// Line edits between two page documents, found by Myers' shortest edit script in its
// linear-space (middle snake) form, and their rendering as a unified diff without context.
#include "zellori_mcp/line_diff.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace zellori::mcp {
namespace {

using LineId = std::uint32_t;
// Myers only runs on middles of at most maximumDiffPairs pairs or maximumDiffWork / 2 lines, so
// 32-bit positions and diagonals suffice; they halve the memory of the search.
using Position = std::int32_t;

struct Point {
    Position x = 0;
    Position y = 0;
};

// Finds which old lines are removed and which new lines are inserted by a shortest edit script.
// Memory is two diagonal arrays of the two lengths together, however many edits there are.
class ShortestEditScript {
public:
    ShortestEditScript(const std::vector<LineId>& from, const std::vector<LineId>& to)
        : removed(from.size(), false),
          inserted(to.size(), false),
          a(from),
          b(to),
          forward(from.size() + to.size() + 3),
          backward(from.size() + to.size() + 3) {
        compare(0, static_cast<Position>(a.size()), 0, static_cast<Position>(b.size()));
    }

    std::vector<bool> removed;
    std::vector<bool> inserted;

private:
    const std::vector<LineId>& a;
    const std::vector<LineId>& b;
    std::vector<Position> forward;
    std::vector<Position> backward;

    void compare(Position aLow, Position aHigh, Position bLow, Position bHigh) {
        while (aLow < aHigh && bLow < bHigh && a[aLow] == b[bLow]) {
            ++aLow;
            ++bLow;
        }
        while (aLow < aHigh && bLow < bHigh && a[aHigh - 1] == b[bHigh - 1]) {
            --aHigh;
            --bHigh;
        }
        if (aLow == aHigh) {
            std::fill(inserted.begin() + bLow, inserted.begin() + bHigh, true);
        } else if (bLow == bHigh) {
            std::fill(removed.begin() + aLow, removed.begin() + aHigh, true);
        } else {
            Point split = middleSnake(aLow, aHigh, bLow, bHigh);
            compare(aLow, split.x, bLow, split.y);
            compare(split.x, aHigh, split.y, bHigh);
        }
    }

    // A point on a shortest path through the box that is neither of its corners. The box has no
    // common first or last line, so its edit distance D is at least 2; the point found lies
    // ceil(D/2) edits from one corner and floor(D/2) from the other, so both halves shrink.
    //
    // Diagonal k holds the points with x - y = k (box-relative). forward[k] is the furthest x
    // reached from the top-left corner within d edits, backward[k] the smallest x from which the
    // bottom-right corner is within d edits; an unreached diagonal holds -1 or n + 1.
    //
    // A diagonal whose furthest point lies on the box edge can never move again. Diagonal k is
    // first reached after |k| edits and, while its point is inside the box, advances at least one
    // step every two edits, so after 2 * min(n, m) more edits it sits on the edge. Skipping those
    // diagonals bounds the work by the box area instead of (n + m) * D, which keeps long thin
    // boxes (a few old lines against a few hundred thousand new ones) fast. A diagonal that did
    // not move cannot be where the searches first meet: that meeting would have been found
    // two edits earlier.
    Point middleSnake(Position aLow, Position aHigh, Position bLow, Position bHigh) {
        const LineId* x0 = a.data() + aLow;
        const LineId* y0 = b.data() + bLow;
        const Position n = aHigh - aLow;
        const Position m = bHigh - bLow;
        const Position delta = n - m;
        const bool oddDelta = (delta & 1) != 0;
        const Position settled = 2 * std::min(n, m) + 2;
        Position* ahead = forward.data() + m + 1;
        Position* behind = backward.data() + m + 1;
        std::fill(ahead - m - 1, ahead + n + 2, Position{-1});
        std::fill(behind - m - 1, behind + n + 2, n + 1);
        // No snake leaves either corner: the box starts and ends with differing lines.
        ahead[0] = 0;
        behind[delta] = n;

        for (Position d = 1;; ++d) {
            const Position gap = d - settled;
            Position low = std::max(-d, -m);
            Position high = std::min(d, n);
            low += (low - d) & 1;
            high -= (high - d) & 1;
            for (Position k = low; k <= high; k += 2) {
                if (k > -gap && k < gap) {
                    k = gap;
                    if (k > high) {
                        break;
                    }
                }
                Position x = ahead[k];
                if (ahead[k - 1] >= 0 && ahead[k - 1] < n) {
                    x = std::max(x, ahead[k - 1] + 1);
                }
                if (ahead[k + 1] >= 0 && ahead[k + 1] - (k + 1) < m) {
                    x = std::max(x, ahead[k + 1]);
                }
                Position y = x - k;
                // No neighbour reached this diagonal inside the box (its neighbours may have
                // settled on an edge): it stays unreached for now.
                if (x < 0 || y < 0 || y > m) {
                    continue;
                }
                while (x < n && y < m && x0[x] == y0[y]) {
                    ++x;
                    ++y;
                }
                ahead[k] = x;
                if (oddDelta && behind[k] <= x) {
                    return {aLow + x, bLow + y};
                }
            }

            low = std::max(delta - d, -m);
            high = std::min(delta + d, n);
            low += (low - delta - d) & 1;
            high -= (high - delta - d) & 1;
            for (Position k = low; k <= high; k += 2) {
                if (k - delta > -gap && k - delta < gap) {
                    k = delta + gap;
                    if (k > high) {
                        break;
                    }
                }
                Position x = behind[k];
                if (behind[k + 1] <= n && behind[k + 1] > 0) {
                    x = std::min(x, behind[k + 1] - 1);
                }
                if (behind[k - 1] <= n && behind[k - 1] - (k - 1) > 0) {
                    x = std::min(x, behind[k - 1]);
                }
                Position y = x - k;
                if (x > n || y < 0 || y > m) {
                    continue;
                }
                while (x > 0 && y > 0 && x0[x - 1] == y0[y - 1]) {
                    --x;
                    --y;
                }
                behind[k] = x;
                if (!oddDelta && ahead[k] >= x) {
                    return {aLow + x, bLow + y};
                }
            }
        }
    }
};

// Whether the texts are at most `bound` edits apart: the forward half of Myers' search on its
// own (O((old + new lines) x bound), like the linear-space search that follows, so a long page
// with a few hundred scattered edits stays cheap), with diagonal k at furthest[k + bound + 1].
// The search itself is left as it is, so among equally short scripts it picks the one it always
// picked; folding the bound into it slowed its inner loop down by a sixth.
bool withinEdits(const std::vector<LineId>& a, const std::vector<LineId>& b, Position bound) {
    const Position n = static_cast<Position>(a.size());
    const Position m = static_cast<Position>(b.size());
    std::vector<Position> furthest(2 * static_cast<size_t>(bound) + 3, -1);
    Position* reached = furthest.data() + bound + 1;
    for (Position d = 0; d <= bound; ++d) {
        // Only diagonals of the parity of d are reached in d edits.
        Position low = std::max(-d, -m);
        Position high = std::min(d, n);
        low += (low - d) & 1;
        high -= (high - d) & 1;
        for (Position k = low; k <= high; k += 2) {
            // Down from diagonal k + 1 or right from k - 1, whichever gets further, never
            // leaving the box; the start is the top-left corner.
            Position x = d == 0 ? 0 : -1;
            if (reached[k + 1] >= 0 && reached[k + 1] - k <= m) {
                x = reached[k + 1];
            }
            if (reached[k - 1] >= 0 && reached[k - 1] < n) {
                x = std::max(x, reached[k - 1] + 1);
            }
            if (x < 0) {
                continue;
            }
            Position y = x - k;
            while (x < n && y < m && a[x] == b[y]) {
                ++x;
                ++y;
            }
            reached[k] = x;
            if (x == n && y == m) {
                return true;
            }
        }
    }
    return false;
}

// Equal lines get equal ids, so the search compares integers instead of texts.
class LineInterner {
public:
    explicit LineInterner(size_t capacity) { ids.reserve(capacity); }

    std::vector<LineId> intern(const std::vector<std::string_view>& lines, size_t begin,
                               size_t end) {
        std::vector<LineId> result;
        result.reserve(end - begin);
        for (size_t i = begin; i < end; ++i) {
            result.push_back(
                ids.try_emplace(lines[i], static_cast<LineId>(ids.size())).first->second);
        }
        return result;
    }

private:
    std::unordered_map<std::string_view, LineId> ids;
};

// One edit as positions in both texts (0-based starts); its lines stay in the new text until
// they are written out. newStart is the old start shifted by all earlier edits.
struct Change {
    size_t oldStart = 0;
    size_t oldCount = 0;
    size_t newStart = 0;
    size_t newCount = 0;
};

std::vector<Change> changesBetween(const std::vector<std::string_view>& oldLines,
                                   const std::vector<std::string_view>& newLines) {
    const size_t shorter = std::min(oldLines.size(), newLines.size());
    size_t prefix = 0;
    while (prefix < shorter && oldLines[prefix] == newLines[prefix]) {
        ++prefix;
    }
    size_t suffix = 0;
    while (prefix + suffix < shorter &&
           oldLines[oldLines.size() - 1 - suffix] == newLines[newLines.size() - 1 - suffix]) {
        ++suffix;
    }
    const size_t oldCount = oldLines.size() - prefix - suffix;
    const size_t newCount = newLines.size() - prefix - suffix;
    if (oldCount == 0 && newCount == 0) {
        return {};
    }
    const std::vector<Change> whole = {Change{prefix, oldCount, prefix, newCount}};
    if (oldCount == 0 || newCount == 0) {
        return whole;
    }
    // Written as a division so that the product cannot overflow. A larger middle has at least two
    // edits (its first lines differ), so a bound below that is not worth the interning.
    const bool overThePairCap = oldCount > maximumDiffPairs / newCount;
    const size_t editBound = maximumDiffWork / (oldCount + newCount);
    if (overThePairCap && editBound < 2) {
        return whole;
    }

    LineInterner interner(oldCount + newCount);
    const std::vector<LineId> oldIds = interner.intern(oldLines, prefix, prefix + oldCount);
    const std::vector<LineId> newIds = interner.intern(newLines, prefix, prefix + newCount);
    if (overThePairCap && !withinEdits(oldIds, newIds, static_cast<Position>(editBound))) {
        return whole;
    }
    const ShortestEditScript script(oldIds, newIds);

    std::vector<Change> changes;
    size_t k = 0;
    size_t n = 0;
    while (k < oldCount || n < newCount) {
        if ((k < oldCount && script.removed[k]) || (n < newCount && script.inserted[n])) {
            const size_t removedFrom = k;
            const size_t insertedFrom = n;
            while (k < oldCount && script.removed[k]) {
                ++k;
            }
            while (n < newCount && script.inserted[n]) {
                ++n;
            }
            changes.push_back(Change{prefix + removedFrom, k - removedFrom, prefix + insertedFrom,
                                     n - insertedFrom});
        } else {
            ++k;
            ++n;
        }
    }
    return changes;
}

void appendHunkRange(std::string& header, size_t start, size_t count) {
    header += std::to_string(count == 0 ? start : start + 1);
    header += ',';
    header += std::to_string(count);
}

std::string marked(char mark, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text += mark;
    text += line;
    return text;
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    // One allocation of the final size: growing a page-sized list touches twice the memory.
    lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    size_t begin = 0;
    for (size_t end = text.find('\n'); end != std::string_view::npos;
         end = text.find('\n', begin)) {
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    lines.push_back(text.substr(begin));
    return lines;
}

std::vector<Edit> edits(std::string_view from, std::string_view to) {
    const std::vector<std::string_view> newLines = splitLines(to);
    std::vector<Edit> result;
    for (const Change& change : changesBetween(splitLines(from), newLines)) {
        const auto first = newLines.begin() + static_cast<std::ptrdiff_t>(change.newStart);
        result.push_back(Edit{
            change.oldStart, change.oldCount,
            std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(change.newCount))});
    }
    return result;
}

std::vector<std::string> unifiedDiff(const std::optional<std::string_view>& from,
                                     std::string_view to, std::string_view uri,
                                     const std::optional<std::string_view>& oldURI) {
    std::vector<std::string> output;
    if (from && *from == to) {
        return output;
    }
    const std::vector<std::string_view> newLines = splitLines(to);
    if (!from) {
        output.reserve(newLines.size() + 3);
        output.push_back("--- /dev/null");
        output.push_back("+++ " + std::string(uri));
        output.push_back("@@ -0,0 +1," + std::to_string(newLines.size()) + " @@");
        for (std::string_view line : newLines) {
            output.push_back(marked('+', line));
        }
        return output;
    }
    const std::vector<std::string_view> oldLines = splitLines(*from);
    const std::vector<Change> changes = changesBetween(oldLines, newLines);
    size_t lineCount = 2;
    for (const Change& change : changes) {
        lineCount += 1 + change.oldCount + change.newCount;
    }
    output.reserve(lineCount);
    output.push_back("--- " + std::string(oldURI.value_or(uri)));
    output.push_back("+++ " + std::string(uri));
    for (const Change& change : changes) {
        std::string header = "@@ -";
        appendHunkRange(header, change.oldStart, change.oldCount);
        header += " +";
        appendHunkRange(header, change.newStart, change.newCount);
        header += " @@";
        output.push_back(std::move(header));
        for (size_t i = change.oldStart; i < change.oldStart + change.oldCount; ++i) {
            output.push_back(marked('-', oldLines[i]));
        }
        for (size_t i = change.newStart; i < change.newStart + change.newCount; ++i) {
            output.push_back(marked('+', newLines[i]));
        }
    }
    return output;
}

}  // namespace zellori::mcp
