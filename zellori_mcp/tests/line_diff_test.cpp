// Line edits and unified diffs: hunk headers on hand-made cases, the size cap, and shortest,
// correct scripts on many generated text pairs checked against a plain LCS table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zellori_mcp/line_diff.h"

namespace zellori::mcp {
namespace {

using Lines = std::vector<std::string>;

std::string joined(const Lines& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        text += (i == 0 ? "" : "\n") + lines[i];
    }
    return text;
}

Lines owned(const std::vector<std::string_view>& views) {
    return Lines(views.begin(), views.end());
}

TEST(LineDiff, SplitsAtEveryLineFeed) {
    const std::pair<std::string, Lines> cases[] = {
        {"", {""}},           {"a", {"a"}},
        {"a\n", {"a", ""}},   {"\n\n", {"", "", ""}},
        {"a\nb", {"a", "b"}}, {"a\r\nb", {"a\r", "b"}},
    };
    for (const auto& [text, lines] : cases) {
        EXPECT_EQ(owned(splitLines(text)), lines) << text;
    }
}

TEST(LineDiff, HunksWithoutContext) {
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        Lines hunks;
    };
    const Case cases[] = {
        {"one changed line", "a\nb\nc\nd", "a\nb\nX\nd", {"@@ -3,1 +3,1 @@", "-c", "+X"}},
        {"insertion at the start", "b\nc", "a\nb\nc", {"@@ -0,0 +1,1 @@", "+a"}},
        {"insertion at the end", "a\nb", "a\nb\nc", {"@@ -2,0 +3,1 @@", "+c"}},
        {"insertion in the middle", "a\nd", "a\nb\nc\nd", {"@@ -1,0 +2,2 @@", "+b", "+c"}},
        {"deletion", "a\nb\nc\nd\ne", "a\nb\ne", {"@@ -3,2 +2,0 @@", "-c", "-d"}},
        {"deletion at the start", "a\nb\nc", "c", {"@@ -1,2 +0,0 @@", "-a", "-b"}},
        {"trailing line feed added", "a\nb", "a\nb\n", {"@@ -2,0 +3,1 @@", "+"}},
        {"trailing line feed removed", "a\nb\n", "a\nb", {"@@ -3,1 +2,0 @@", "-"}},
        {"from the empty text", "", "a\nb", {"@@ -1,1 +1,2 @@", "-", "+a", "+b"}},
        {"to the empty text", "a", "", {"@@ -1,1 +1,1 @@", "-a", "+"}},
        {"edits one unchanged line apart",
         "a\nb\nc\nd\ne",
         "a\nB\nc\nD\ne",
         {"@@ -2,1 +2,1 @@", "-b", "+B", "@@ -4,1 +4,1 @@", "-d", "+D"}},
        {"completely different",
         "a\nb",
         "x\ny\nz",
         {"@@ -1,2 +1,3 @@", "-a", "-b", "+x", "+y", "+z"}},
        {"an insertion shifts later new starts",
         "a\nb\nc\nd",
         "N\na\nb\nc\nX",
         {"@@ -0,0 +1,1 @@", "+N", "@@ -4,1 +5,1 @@", "-d", "+X"}},
        {"a deletion shifts later new starts",
         "a\nb\nc\nd\ne",
         "a\nc\nd\nE",
         {"@@ -2,1 +1,0 @@", "-b", "@@ -5,1 +4,1 @@", "-e", "+E"}},
    };
    for (const Case& c : cases) {
        Lines expected = {"--- old.md", "+++ new.md"};
        expected.insert(expected.end(), c.hunks.begin(), c.hunks.end());
        EXPECT_EQ(unifiedDiff(c.from, c.to, "new.md", "old.md"), expected) << c.name;
    }
}

TEST(LineDiff, EqualTextsGiveNoEditsAndNoLines) {
    for (const std::string text : {"", "\n", "a\nb\n", "a\nb"}) {
        EXPECT_TRUE(edits(text, text).empty()) << text;
        EXPECT_TRUE(unifiedDiff(text, text, "u", "v").empty()) << text;
    }
}

TEST(LineDiff, OldNameIsTheNewURIWhenThereIsNoOldURI) {
    EXPECT_EQ(unifiedDiff("a", "b", "zellori://home/", std::nullopt),
              (Lines{"--- zellori://home/", "+++ zellori://home/", "@@ -1,1 +1,1 @@", "-a", "+b"}));
}

TEST(LineDiff, WithoutOldTextEveryLineIsAddedAgainstDevNull) {
    EXPECT_EQ(unifiedDiff(std::nullopt, "# Title\n\nbody\n", "https://example.com/a", "unused"),
              (Lines{"--- /dev/null", "+++ https://example.com/a", "@@ -0,0 +1,4 @@", "+# Title",
                     "+", "+body", "+"}));
    EXPECT_EQ(unifiedDiff(std::nullopt, "", "u", std::nullopt),
              (Lines{"--- /dev/null", "+++ u", "@@ -0,0 +1,1 @@", "+"}));
}

// Texts of `count` numbered lines with the given tag, between a shared head and tail.
std::string framed(const std::string& tag, size_t count, const Lines& inside = {}) {
    Lines lines = {"head"};
    for (size_t i = 0; i < count; ++i) {
        lines.push_back(tag + std::to_string(i));
    }
    lines.insert(lines.begin() + 1 + static_cast<std::ptrdiff_t>(count / 2), inside.begin(),
                 inside.end());
    lines.push_back("tail");
    return joined(lines);
}

TEST(LineDiff, MiddleOverTheCapIsReplacedWhole) {
    // 2001 x 2001 middle lines exceed 4,000,000 pairs; the shared line inside is not kept.
    const std::string to = framed("new ", 2000, {"shared"});
    const Lines newLines = owned(splitLines(to));
    const Lines newMiddle(newLines.begin() + 1, newLines.end() - 1);
    EXPECT_EQ(edits(framed("old ", 2000, {"shared"}), to),
              (std::vector<Edit>{{1, 2001, newMiddle}}));
}

TEST(LineDiff, MiddleAtTheCapKeepsItsSharedLine) {
    // Exactly 2000 x 2000 pairs is still searched, so the one shared line splits the edit.
    const std::vector<Edit> result =
        edits(framed("old ", 1999, {"shared"}), framed("new ", 1999, {"shared"}));
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].start, 1u);
    EXPECT_EQ(result[0].deleteCount, 999u);
    EXPECT_EQ(result[0].lines.size(), 999u);
    EXPECT_EQ(result[1].start, 1001u);
    EXPECT_EQ(result[1].deleteCount, 1000u);
    EXPECT_EQ(result[1].lines.back(), "new 1998");
}

TEST(LineDiff, FewOldLinesAgainstVeryManyNewOnes) {
    // A long thin middle (3 x 200,001) keeps its one shared line.
    const std::vector<Edit> result =
        edits("head\nA\nshared\nB\ntail", framed("new ", 200000, {"shared"}));
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].start, 1u);
    EXPECT_EQ(result[0].deleteCount, 1u);
    EXPECT_EQ(result[0].lines.size(), 100000u);
    EXPECT_EQ(result[1].start, 3u);
    EXPECT_EQ(result[1].deleteCount, 1u);
    EXPECT_EQ(result[1].lines.front(), "new 100000");
    EXPECT_EQ(result[1].lines.size(), 100000u);
}

size_t longestCommonSubsequence(const Lines& a, const Lines& b) {
    std::vector<std::vector<size_t>> table(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            table[i][j] = a[i - 1] == b[j - 1] ? table[i - 1][j - 1] + 1
                                               : std::max(table[i - 1][j], table[i][j - 1]);
        }
    }
    return table[a.size()][b.size()];
}

// Reads the diff the way a patch tool does, from the hunk headers alone, and fails unless it
// turns the old lines into exactly the new lines.
void expectDiffTurnsInto(const Lines& diff, const Lines& oldLines, const Lines& newLines) {
    size_t oldAt = 0;
    size_t newAt = 0;
    auto sameUnchanged = [&](size_t oldUntil, size_t newUntil) {
        ASSERT_EQ(oldUntil - oldAt, newUntil - newAt);
        for (; oldAt < oldUntil; ++oldAt, ++newAt) {
            ASSERT_EQ(oldLines[oldAt], newLines[newAt]);
        }
    };
    for (size_t i = 2; i < diff.size();) {
        size_t a = 0, b = 0, c = 0, d = 0;
        ASSERT_EQ(std::sscanf(diff[i].c_str(), "@@ -%zu,%zu +%zu,%zu @@", &a, &b, &c, &d), 4)
            << diff[i];
        ASSERT_EQ(diff[i], "@@ -" + std::to_string(a) + "," + std::to_string(b) + " +" +
                               std::to_string(c) + "," + std::to_string(d) + " @@");
        ++i;
        const size_t oldStart = b == 0 ? a : a - 1;
        const size_t newStart = d == 0 ? c : c - 1;
        ASSERT_GE(oldStart, oldAt);
        ASSERT_GE(newStart, newAt);
        sameUnchanged(oldStart, newStart);
        for (size_t k = 0; k < b; ++k, ++i, ++oldAt) {
            ASSERT_LT(i, diff.size());
            ASSERT_EQ(diff[i], "-" + oldLines[oldAt]);
        }
        for (size_t k = 0; k < d; ++k, ++i, ++newAt) {
            ASSERT_LT(i, diff.size());
            ASSERT_EQ(diff[i], "+" + newLines[newAt]);
        }
    }
    sameUnchanged(oldLines.size(), newLines.size());
}

TEST(LineDiff, GeneratedPairsGetShortestCorrectScripts) {
    std::uint32_t state = 12345;
    auto next = [&](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    const Lines alphabet = {"a", "b", "", "c", "d d", "e", "f", "g"};
    auto randomLines = [&](size_t count, std::uint32_t letters) {
        Lines lines;
        for (size_t i = 0; i < count; ++i) {
            lines.push_back(alphabet[next(letters)]);
        }
        return lines;
    };
    for (int round = 0; round < 600; ++round) {
        const std::uint32_t letters = 1 + next(static_cast<std::uint32_t>(alphabet.size()));
        // Every other old text is short, so that some boxes are long and thin.
        const Lines oldLines = randomLines(1 + next(round % 2 == 0 ? 3 : 40), letters);
        Lines newLines = oldLines;
        if (round % 3 == 0) {
            newLines = randomLines(1 + next(40), letters);
        } else {
            for (std::uint32_t changes = 1 + next(8); changes > 0; --changes) {
                const auto at = static_cast<std::ptrdiff_t>(
                    next(static_cast<std::uint32_t>(newLines.size() + 1)));
                switch (next(3)) {
                    case 0:
                        newLines.insert(newLines.begin() + at, alphabet[next(letters)]);
                        break;
                    case 1:
                        if (newLines.size() > 1 &&
                            at < static_cast<std::ptrdiff_t>(newLines.size())) {
                            newLines.erase(newLines.begin() + at);
                        }
                        break;
                    default:
                        if (at < static_cast<std::ptrdiff_t>(newLines.size())) {
                            newLines[at] = alphabet[next(letters)];
                        }
                }
            }
        }
        const std::string from = joined(oldLines);
        const std::string to = joined(newLines);
        SCOPED_TRACE("from:\n" + from + "\nto:\n" + to);

        const std::vector<Edit> result = edits(from, to);
        Lines applied = oldLines;
        size_t changed = 0;
        for (auto edit = result.rbegin(); edit != result.rend(); ++edit) {
            ASSERT_GT(edit->deleteCount + edit->lines.size(), 0u);
            ASSERT_LE(edit->start + edit->deleteCount, oldLines.size());
            if (edit + 1 != result.rend()) {
                ASSERT_LT((edit + 1)->start + (edit + 1)->deleteCount, edit->start)
                    << "edits touch";
            }
            const auto at = applied.begin() + static_cast<std::ptrdiff_t>(edit->start);
            applied.insert(applied.erase(at, at + static_cast<std::ptrdiff_t>(edit->deleteCount)),
                           edit->lines.begin(), edit->lines.end());
            changed += edit->deleteCount + edit->lines.size();
        }
        ASSERT_EQ(applied, newLines);
        ASSERT_EQ(changed, oldLines.size() + newLines.size() -
                               2 * longestCommonSubsequence(oldLines, newLines));

        const Lines diff = unifiedDiff(from, to, "new", "old");
        if (from == to) {
            ASSERT_TRUE(diff.empty());
        } else {
            ASSERT_EQ(Lines(diff.begin(), diff.begin() + 2), (Lines{"--- old", "+++ new"}));
            expectDiffTurnsInto(diff, oldLines, newLines);
        }
    }
}

}  // namespace
}  // namespace zellori::mcp
