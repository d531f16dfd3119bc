// Line edits and unified diffs: hunk headers on hand-made cases, the size and edit bounds,
// agreement with GNU diff, and shortest, correct scripts on many generated text pairs checked
// against a plain LCS table and against the search as it was before the edit bound.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "zellori_mcp/line_diff.h"

namespace zellori::mcp {
namespace {

using Lines = std::vector<std::string>;

// Puts a line feed between lines and none after the last, which makes it the inverse of
// splitLines: {"a", ""} gives "a\n". An empty list and a list with one empty line both give "", so
// callers that compare line lists keep at least one line.
std::string joined(const Lines& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        text += (i == 0 ? "" : "\n") + lines[i];
    }
    return text;
}

// The views own no characters, so they are copied into strings here; the text that was split has
// to live until then.
Lines owned(const std::vector<std::string_view>& views) {
    return Lines(views.begin(), views.end());
}

TEST(LineDiff, SplitsAtEveryLineFeed) {
    // A text with n line feeds has n + 1 lines, so even the empty text has one, and a final line
    // feed shows as an empty last line. A carriage return stays part of its line.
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
        // The new name is passed before the old one, although the old text comes before the new
        // text.
        EXPECT_EQ(unifiedDiff(c.from, c.to, "new.md", "old.md"), expected) << c.name;
    }
}

TEST(LineDiff, EqualTextsGiveNoEditsAndNoLines) {
    // The equal texts include "", which is one empty line on both sides. The diff must be
    // completely empty, without even the two file-name lines.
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
    // An absent old text is not the same as an empty one. The empty text has one empty line, which
    // a diff would remove with "-1,1", while an absent text has no lines and gives "-0,0". The old
    // name passed here is ignored in favour of /dev/null.
    EXPECT_EQ(unifiedDiff(std::nullopt, "# Title\n\nbody\n", "https://example.com/a", "unused"),
              (Lines{"--- /dev/null", "+++ https://example.com/a", "@@ -0,0 +1,4 @@", "+# Title",
                     "+", "+body", "+"}));
    // The empty new text still counts as one line, so a single "+" appears.
    EXPECT_EQ(unifiedDiff(std::nullopt, "", "u", std::nullopt),
              (Lines{"--- /dev/null", "+++ u", "@@ -0,0 +1,1 @@", "+"}));
}

// Texts of `count` numbered lines with the given tag, between a shared head and tail.
std::string framed(const std::string& tag, size_t count, const Lines& inside = {}) {
    Lines lines = {"head"};
    for (size_t i = 0; i < count; ++i) {
        lines.push_back(tag + std::to_string(i));
    }
    // The extra lines go after the head and the first count / 2 tagged lines. With 1999 tagged
    // lines that is after 999 of them, at index 1000.
    lines.insert(lines.begin() + 1 + static_cast<std::ptrdiff_t>(count / 2), inside.begin(),
                 inside.end());
    lines.push_back("tail");
    return joined(lines);
}

TEST(LineDiff, MiddleOverTheCapIsReplacedWhole) {
    // 2001 x 2001 middle lines exceed 4,000,000 pairs and their 4000 edits are past the edit
    // bound; the shared line inside is not kept.
    const std::string to = framed("new ", 2000, {"shared"});
    const Lines newLines = owned(splitLines(to));
    // Head and tail are common to both texts and stay outside the edit. What remains are 2001
    // lines on each side, 4,004,001 pairs, and the one edit starts at index 1 because edit
    // positions count from 0.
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

// table[i][j] is the length of the longest common subsequence of the first i lines of a and the
// first j lines of b; row and column 0 stay 0. Time and memory grow with the product of the
// lengths, so it is meant for short texts only.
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
    // Both count the lines consumed so far, from 0. They advance together over unchanged lines and
    // separately over removed and added ones.
    size_t oldAt = 0;
    size_t newAt = 0;
    // Checks the stretch between two hunks, which the diff itself does not contain. It must be
    // equally long on both sides, or a hunk header has a wrong start.
    auto sameUnchanged = [&](size_t oldUntil, size_t newUntil) {
        ASSERT_EQ(oldUntil - oldAt, newUntil - newAt);
        for (; oldAt < oldUntil; ++oldAt, ++newAt) {
            ASSERT_EQ(oldLines[oldAt], newLines[newAt]);
        }
    };
    // The first two entries are the file names. The loop has no step of its own, because i moves
    // past each header and body line inside it.
    for (size_t i = 2; i < diff.size();) {
        size_t a = 0, b = 0, c = 0, d = 0;
        ASSERT_EQ(std::sscanf(diff[i].c_str(), "@@ -%zu,%zu +%zu,%zu @@", &a, &b, &c, &d), 4)
            << diff[i];
        // sscanf already returns 4 once the fourth number is read, whatever follows it. Rebuilding
        // the header from the numbers catches a missing " @@", stray text or leading zeros.
        ASSERT_EQ(diff[i], "@@ -" + std::to_string(a) + "," + std::to_string(b) + " +" +
                               std::to_string(c) + "," + std::to_string(d) + " @@");
        ++i;
        // Turns the header's start into a count of lines before the hunk. With a nonzero count the
        // start is the 1-based first line, so one is subtracted; with count 0 it already names the
        // line before the gap. For "-3,2 +2,0" both results are 2.
        const size_t oldStart = b == 0 ? a : a - 1;
        const size_t newStart = d == 0 ? c : c - 1;
        // Hunks must come in order without overlap. This is checked first because the unsigned
        // subtractions in sameUnchanged would wrap around otherwise.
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
    // The lines after the last hunk must match as well, so a diff that leaves out a late change
    // fails here.
    sameUnchanged(oldLines.size(), newLines.size());
}

TEST(LineDiff, GeneratedPairsGetShortestCorrectScripts) {
    // A fixed seed gives the same pairs on every run, so a failing round can be repeated.
    std::uint32_t state = 12345;
    auto next = [&](std::uint32_t bound) {
        // The product wraps modulo 2^32 by design. The low bits of such a generator repeat after
        // few steps, so the lowest eight are dropped. The result lies in 0 to bound - 1, and bound
        // must not be 0.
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
        // Between 1 and 8 different lines are used. Few letters give many repeated lines and many
        // possible alignments; with one letter all lines are equal.
        const std::uint32_t letters = 1 + next(static_cast<std::uint32_t>(alphabet.size()));
        // Every other old text is short, so that some boxes are long and thin.
        const Lines oldLines = randomLines(1 + next(round % 2 == 0 ? 3 : 40), letters);
        Lines newLines = oldLines;
        // Every third round compares unrelated texts; the others apply one to eight random changes
        // to the old lines.
        if (round % 3 == 0) {
            newLines = randomLines(1 + next(40), letters);
        } else {
            // The position may equal the number of lines, which is valid for an insertion at the
            // end; the other two changes test for it and then do nothing.
            for (std::uint32_t changes = 1 + next(8); changes > 0; --changes) {
                const auto at = static_cast<std::ptrdiff_t>(
                    next(static_cast<std::uint32_t>(newLines.size() + 1)));
                switch (next(3)) {
                    case 0:
                        newLines.insert(newLines.begin() + at, alphabet[next(letters)]);
                        break;
                    case 1:
                        // At least one line is kept. An empty list would be joined to "", which
                        // splits into one empty line, and the comparison with newLines would no
                        // longer fit.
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
        // The edits are applied from last to first. Their starts refer to the old lines, and
        // working backwards leaves all positions before the current edit unmoved.
        for (auto edit = result.rbegin(); edit != result.rend(); ++edit) {
            ASSERT_GT(edit->deleteCount + edit->lines.size(), 0u);
            ASSERT_LE(edit->start + edit->deleteCount, oldLines.size());
            // In this reversed walk, edit + 1 is the edit before this one in the text. It must end
            // strictly before this one starts, so at least one unchanged line lies between them;
            // touching edits should have been one.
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
        // A shortest script changes every line outside a longest common subsequence and nothing
        // else. From a, b, c to a, X, c that is 3 + 3 - 2 * 2 = 2 changes: one removal and one
        // addition.
        ASSERT_EQ(changed, oldLines.size() + newLines.size() -
                               2 * longestCommonSubsequence(oldLines, newLines));

        const Lines diff = unifiedDiff(from, to, "new", "old");
        // Random changes can put back the same letter or undo each other, so equal pairs do occur.
        if (from == to) {
            ASSERT_TRUE(diff.empty());
        } else {
            ASSERT_EQ(Lines(diff.begin(), diff.begin() + 2), (Lines{"--- old", "+++ new"}));
            expectDiffTurnsInto(diff, oldLines, newLines);
        }
    }
}

// A page-like text of `count` lines in which the lines at `rewritten` (sorted) differ.
std::string pageWith(size_t count, const std::vector<size_t>& rewritten) {
    std::string text;
    auto next = rewritten.begin();
    for (size_t i = 0; i < count; ++i) {
        // Only one position is awaited at a time, so the list must be strictly increasing: a
        // position that is repeated or out of order would never be reached, and all after it would
        // be lost. Every line ends in a line feed, so the page splits into count lines and one
        // empty line.
        const bool changed = next != rewritten.end() && *next == i;
        next += changed ? 1 : 0;
        text += "- " + std::string(changed ? "edited" : "item") + " " + std::to_string(i) +
                ": a line of page text\n";
    }
    return text;
}

// `count` positions spread evenly from 0 to last.
std::vector<size_t> spread(size_t count, size_t last) {
    std::vector<size_t> positions;
    for (size_t i = 0; i < count; ++i) {
        // A single position is handled apart to avoid dividing by zero. Three positions up to 9999
        // give 0, 4999 and 9999; the first and last line are hit whenever count is at least 2.
        positions.push_back(count == 1 ? 0 : i * last / (count - 1));
    }
    return positions;
}

// GNU diff's hunks (without the two file-name lines) and ours in diff's spelling, which leaves
// out a count of 1.
Lines gnuDiffHunks(const std::string& from, const std::string& to) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char folder[] = "/tmp/line_diff_test.XXXXXX";
    EXPECT_NE(::mkdtemp(folder), nullptr);
    const std::string oldPath = std::string(folder) + "/old",
                      newPath = std::string(folder) + "/new";
    // The temporary stream closes at the end of the statement, so the text is on disk before diff
    // reads it.
    std::ofstream(oldPath) << from;
    std::ofstream(newPath) << to;
    Lines hunks;
    // -U0 asks for no context lines, like our own hunks. The pages end in a line feed, so diff
    // adds no remark about a missing one.
    FILE* output = ::popen(("diff -U0 " + oldPath + " " + newPath).c_str(), "r");
    EXPECT_NE(output, nullptr);
    std::string line;
    for (int c = std::fgetc(output); c != EOF; c = std::fgetc(output)) {
        // Both branches must have type void: clear() returns nothing, and the append is cast to
        // match.
        c == '\n' ? (hunks.push_back(line), line.clear()) : void(line += static_cast<char>(c));
    }
    ::pclose(output);
    // rmdir removes only an empty folder, so the files have to go first.
    std::remove(oldPath.c_str());
    std::remove(newPath.c_str());
    ::rmdir(folder);
    // Drops the two file-name lines, which hold temporary paths and times. The minimum covers
    // equal texts, for which diff prints nothing.
    return Lines(hunks.begin() + std::min<std::ptrdiff_t>(2, std::ssize(hunks)), hunks.end());
}

Lines oursInDiffSpelling(const std::string& from, const std::string& to) {
    Lines hunks;
    const Lines ours = unifiedDiff(from, to, "new", "old");
    // Skips the file-name lines, which exist only when the texts differ, so callers must pass
    // different texts. Body lines start with + or -, so only headers match the test below.
    for (auto line = ours.begin() + 2; line != ours.end(); ++line) {
        std::string text = *line;
        if (text.starts_with("@@ ")) {
            // For "@@ -51,1 +51,1 @@" this cuts out "-51,1" and "+51,1", which are shortened to
            // "-51" and "+51". A count such as 11 does not end in ",1" and is kept.
            const size_t plus = text.find(" +");
            const size_t end = text.rfind(" @@");
            std::string oldRange = text.substr(3, plus - 3),
                        newRange = text.substr(plus + 1, end - plus - 1);
            for (std::string* range : {&oldRange, &newRange}) {
                if (range->ends_with(",1")) {
                    range->resize(range->size() - 2);
                }
            }
            text = "@@ " + oldRange + " " + newRange + " @@";
        }
        hunks.push_back(text);
    }
    return hunks;
}

TEST(LineDiff, ScatteredEditsOverTheWholePageGiveTheHunksOfGnuDiff) {
    // Every 100th line from line 51 on a 10,000-line page: a 9,901 x 9,901 middle, far over the
    // pair cap, with 200 edits; and a few more shapes around it.
    std::vector<size_t> everyHundredth;
    // Gives indexes 50, 150 and so on to 9950, 100 lines in all. Each becomes a hunk of a header,
    // one removed and one added line, which with the two file names makes the 302 lines expected
    // below.
    for (size_t i = 50; i < 10000; i += 100) {
        everyHundredth.push_back(i);
    }
    const std::string page = pageWith(10000, {});
    const std::string scattered = pageWith(10000, everyHundredth);
    EXPECT_EQ(unifiedDiff(page, scattered, "new", "old").size(), 302u);
    EXPECT_EQ(oursInDiffSpelling(page, scattered), gnuDiffHunks(page, scattered));

    // Adds pairs in which both texts were rewritten, and pairs of different length, so that the
    // new text is 300 lines longer or shorter than the old one.
    const std::pair<std::string, std::string> more[] = {
        {page, pageWith(10000, spread(150, 9999))},
        {pageWith(10000, spread(40, 9999)), pageWith(10000, spread(90, 9999))},
        {page, pageWith(10300, {0, 5000, 10299})},
        {pageWith(10300, {0, 10299}), page},
    };
    for (const auto& [from, to] : more) {
        EXPECT_EQ(oursInDiffSpelling(from, to), gnuDiffHunks(from, to));
    }
}

TEST(LineDiff, LargeMiddlesAreSearchedUpToTheEditBound) {
    // 10,000 x 10,000 or more middle lines (the first and last are rewritten): each rewritten
    // line is two edits and an inserted line one, against a bound of maximumDiffWork / 20,000
    // edits (about that, with the inserted line).
    const size_t bound = maximumDiffWork / 20000;
    // expectedEdits counts Edit records, not single line changes. A rewritten line costs two
    // changes but gives one record, so bound / 2 rewritten lines use up the bound and give bound /
    // 2 records. One change more and the whole middle is replaced by a single record.
    const struct {
        size_t rewritten;
        bool inserted;
        size_t expectedEdits;
    } cases[] = {
        {2, false, 2},
        {bound / 2 - 1, true, bound / 2},  // bound - 1 edits
        {bound / 2, false, bound / 2},     // bound edits
        {bound / 2, true, 1},              // bound + 1 edits
        {bound / 2 + 1, false, 1},
        {5000, false, 1},
    };
    for (const auto& c : cases) {
        const std::string from = pageWith(10000, {});
        const std::vector<size_t> rewritten = spread(c.rewritten, 9999);
        std::string to = pageWith(10000, rewritten);
        if (c.inserted) {
            // Between the first two rewritten lines, so that it makes an edit of its own.
            size_t at = 0;
            // Steps over that many line feeds, which leaves at on the first byte of a line halfway
            // to the second rewritten one.
            for (size_t line = 0; line < rewritten[1] / 2; ++line) {
                at = to.find('\n', at) + 1;
            }
            to.insert(at, "inserted\n");
        }
        const std::vector<Edit> result = edits(from, to);
        ASSERT_EQ(result.size(), c.expectedEdits) << c.rewritten << " " << c.inserted;
        if (c.expectedEdits == 1) {
            const Lines newLines = owned(splitLines(to));
            // Only the empty last line is common to the ends of both texts, so the replacement
            // covers all 10,000 old lines and every new line but that one.
            EXPECT_EQ(result[0], (Edit{0, 10000, Lines(newLines.begin(), newLines.end() - 1)}));
        } else {
            for (const Edit& edit : result) {
                // An inserted line removes nothing and adds one; a rewritten line removes one and
                // adds one.
                EXPECT_EQ(edit.deleteCount + edit.lines.size(), edit.deleteCount == 0 ? 1u : 2u);
            }
        }
    }
}

// The search as it was before large middles were searched up to an edit bound: the reference
// that the bounded search must agree with, edit for edit.
namespace reference {

using Position = std::int32_t;

// A place in the comparison: x old lines and y new lines have been consumed.
struct Point {
    Position x = 0;
    Position y = 0;
};

// Finds a shortest script by divide and conquer: middleSnake finds a point on a shortest path, and
// compare solves the parts before and after it. All the work happens in the constructor;
// afterwards only the two flag lists are read. The inputs are held by reference and must outlive
// the object.
class ShortestEditScript {
public:
    ShortestEditScript(const std::vector<std::uint32_t>& from, const std::vector<std::uint32_t>& to)
        : removed(from.size(), false),
          inserted(to.size(), false),
          a(from),
          b(to),
          forward(from.size() + to.size() + 3),
          backward(from.size() + to.size() + 3) {
        compare(0, static_cast<Position>(a.size()), 0, static_cast<Position>(b.size()));
    }

    // One flag for each line. The lines left unflagged on both sides are the kept ones and match
    // pairwise in order.
    std::vector<bool> removed;
    std::vector<bool> inserted;

private:
    const std::vector<std::uint32_t>& a;
    const std::vector<std::uint32_t>& b;
    // Shared by all levels of the recursion. That works because middleSnake refills the part it
    // needs and returns its point before compare goes deeper.
    std::vector<Position> forward;
    std::vector<Position> backward;

    void compare(Position aLow, Position aHigh, Position bLow, Position bHigh) {
        // Ranges exclude their high end. Equal lines at both ends are kept without a search, so
        // middleSnake is only called with two nonempty ranges whose first lines differ and whose
        // last lines differ.
        while (aLow < aHigh && bLow < bHigh && a[aLow] == b[bLow]) {
            ++aLow;
            ++bLow;
        }
        while (aLow < aHigh && bLow < bHigh && a[aHigh - 1] == b[bHigh - 1]) {
            --aHigh;
            --bHigh;
        }
        // With one side used up, what is left of the other is purely inserted or removed. If both
        // are empty, the fill covers nothing.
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

    // Searches from both corners at once, one more edit per round, and returns where the two meet.
    // Diagonal k holds the points with x - y = k. For each diagonal, ahead stores the largest x
    // reached from the start and behind the smallest x reached from the end.
    Point middleSnake(Position aLow, Position aHigh, Position bLow, Position bHigh) {
        const std::uint32_t* x0 = a.data() + aLow;
        const std::uint32_t* y0 = b.data() + bLow;
        const Position n = aHigh - aLow;
        const Position m = bHigh - bLow;
        const Position delta = n - m;
        // The length of any script has the same parity as n - m. An odd length is therefore
        // completed by a forward step and an even one by a backward step, so each direction tests
        // for a meeting in only one of the two cases.
        const bool oddDelta = (delta & 1) != 0;
        // A diagonal has at most min(n, m) steps, and two more edits carry its end at least one
        // step further. Diagonals closer to the centre than d - settled have thus reached the edge
        // and are skipped. With a minimum of 3 settled is 8, so round 11 skips diagonals -2 to 2.
        const Position settled = 2 * std::min(n, m) + 2;
        // Shifts the base so that diagonals -m - 1 to n + 1 can be used as indexes. That is n + m
        // + 3 entries, the size allocated, with one spare on each side for reading k - 1 and k +
        // 1.
        Position* ahead = forward.data() + m + 1;
        Position* behind = backward.data() + m + 1;
        // -1 and n + 1 mark diagonals not reached yet. They lie outside 0 to n on the side where
        // the meeting tests cannot succeed by mistake.
        std::fill(ahead - m - 1, ahead + n + 2, Position{-1});
        std::fill(behind - m - 1, behind + n + 2, n + 1);
        ahead[0] = 0;
        behind[delta] = n;

        for (Position d = 1;; ++d) {
            const Position gap = d - settled;
            // Keeps to diagonals inside the box, then moves each limit inward to the parity of d,
            // since d edits end only on such diagonals. With d = 5 and m = 2, low starts at -2 and
            // becomes -1.
            Position low = std::max(-d, -m);
            Position high = std::min(d, n);
            low += (low - d) & 1;
            high -= (high - d) & 1;
            for (Position k = low; k <= high; k += 2) {
                if (k > -gap && k < gap) {
                    // settled is even, so gap has the parity of d and the jump stays on the
                    // diagonals of this round.
                    k = gap;
                    if (k > high) {
                        break;
                    }
                }
                Position x = ahead[k];
                // A step from k - 1 removes an old line and needs one left; a step from k + 1
                // inserts a new line and needs one left there. The larger x wins, and the
                // diagonal's earlier value is the floor.
                if (ahead[k - 1] >= 0 && ahead[k - 1] < n) {
                    x = std::max(x, ahead[k - 1] + 1);
                }
                if (ahead[k + 1] >= 0 && ahead[k + 1] - (k + 1) < m) {
                    x = std::max(x, ahead[k + 1]);
                }
                Position y = x - k;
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

            // The same search mirrored: it starts from the end corner on diagonal delta, so the
            // limits and the parity are measured from there.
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
                // Backwards, undoing a removal lowers x by one and undoing an insertion keeps x
                // and lowers y. The smaller x is the further one here.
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

// The edits as computed before; with `capped` a middle over maximumDiffPairs is replaced whole,
// without it every middle is searched.
std::vector<Edit> edits(std::string_view from, std::string_view to, bool capped) {
    const std::vector<std::string_view> oldLines = splitLines(from);
    const std::vector<std::string_view> newLines = splitLines(to);
    const size_t shorter = std::min(oldLines.size(), newLines.size());
    size_t prefix = 0;
    while (prefix < shorter && oldLines[prefix] == newLines[prefix]) {
        ++prefix;
    }
    size_t suffix = 0;
    // Counting the prefix too keeps the suffix from claiming the same lines twice. From a, a to a,
    // a, a the prefix takes both old lines, the suffix stays 0, and one line is inserted at index
    // 2.
    while (prefix + suffix < shorter &&
           oldLines[oldLines.size() - 1 - suffix] == newLines[newLines.size() - 1 - suffix]) {
        ++suffix;
    }
    const size_t oldCount = oldLines.size() - prefix - suffix;
    const size_t newCount = newLines.size() - prefix - suffix;
    auto newMiddle = [&](size_t begin, size_t count) {
        const auto first = newLines.begin() + static_cast<std::ptrdiff_t>(prefix + begin);
        return Lines(first, first + static_cast<std::ptrdiff_t>(count));
    };
    if (oldCount == 0 && newCount == 0) {
        return {};
    }
    // Dividing avoids an overflow in the product, and newCount is known to be nonzero by then.
    // With a cap of 4,000,000, 2000 lines against 2000 are searched, while 2001 against 2001 are
    // replaced since 2001 is more than 1999.
    if (oldCount == 0 || newCount == 0 || (capped && oldCount > maximumDiffPairs / newCount)) {
        return {Edit{prefix, oldCount, newMiddle(0, newCount)}};
    }
    // Gives equal lines equal numbers across both texts, so the search compares integers instead
    // of strings. Both calls of intern must use this one map.
    std::unordered_map<std::string_view, std::uint32_t> ids;
    auto intern = [&](const std::vector<std::string_view>& lines, size_t count) {
        std::vector<std::uint32_t> result;
        for (size_t i = prefix; i < prefix + count; ++i) {
            result.push_back(
                ids.try_emplace(lines[i], static_cast<std::uint32_t>(ids.size())).first->second);
        }
        return result;
    };
    const std::vector<std::uint32_t> oldIds = intern(oldLines, oldCount);
    const std::vector<std::uint32_t> newIds = intern(newLines, newCount);
    const ShortestEditScript script(oldIds, newIds);
    std::vector<Edit> result;
    size_t k = 0;
    size_t n = 0;
    while (k < oldCount || n < newCount) {
        // Collects all neighbouring removals and insertions into one Edit, up to the next kept
        // line. A kept line moves both positions forward together.
        if ((k < oldCount && script.removed[k]) || (n < newCount && script.inserted[n])) {
            const size_t removedFrom = k;
            const size_t insertedFrom = n;
            while (k < oldCount && script.removed[k]) {
                ++k;
            }
            while (n < newCount && script.inserted[n]) {
                ++n;
            }
            result.push_back(Edit{prefix + removedFrom, k - removedFrom,
                                  newMiddle(insertedFrom, n - insertedFrom)});
        } else {
            ++k;
            ++n;
        }
    }
    return result;
}

}  // namespace reference

TEST(LineDiff, SameEditsAsTheSearchBeforeTheEditBound) {
    std::uint32_t state = 2024;
    auto next = [&](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    const Lines alphabet = {"a", "b", "", "c", "d"};
    // Small alphabets make many equally short scripts, so any other choice among them shows.
    auto generated = [&](size_t count, size_t changes, bool touchEnds) {
        const std::uint32_t letters = 2 + next(static_cast<std::uint32_t>(alphabet.size() - 1));
        Lines from;
        for (size_t i = 0; i < count; ++i) {
            from.push_back(alphabet[next(letters)]);
        }
        Lines to = from;
        for (size_t i = 0; i < changes; ++i) {
            // Insertions go before an existing line, never after the last. An erase that would
            // empty the text becomes a replacement, so the bound passed to next is never 0.
            const auto at =
                static_cast<std::ptrdiff_t>(next(static_cast<std::uint32_t>(to.size())));
            const std::uint32_t kind = next(3);
            if (kind == 0) {
                to.insert(to.begin() + at, alphabet[next(letters)]);
            } else if (kind == 1 && to.size() > 1) {
                to.erase(to.begin() + at);
            } else {
                to[static_cast<size_t>(at)] = alphabet[next(letters)];
            }
        }
        if (touchEnds) {
            // Lines no other line equals keep the middle as long as the whole text.
            to.front() = "first";
            to.back() = "last";
        }
        return std::pair{joined(from), joined(to)};
    };
    // A few hundred lines: under the pair cap, searched exactly as before.
    for (int round = 0; round < 300; ++round) {
        // At most 400 old lines meet at most 460 new ones, 184,000 pairs, so the cap never applies
        // in these rounds.
        const auto [from, to] = generated(1 + next(400), 1 + next(60), false);
        ASSERT_EQ(edits(from, to), reference::edits(from, to, true)) << "round " << round;
    }
    // Over the pair cap, but within the edit bound: the search gives what an unbounded one gave.
    for (int round = 0; round < 12; ++round) {
        // At least 2100 old lines meet at least 2060 new ones, 4,326,000 pairs, which is over the
        // cap. The reference therefore runs uncapped.
        const auto [from, to] = generated(2100 + next(200), 1 + next(40), true);
        const std::vector<Edit> expected = reference::edits(from, to, false);
        // More than one edit shows that the expected result is not a whole replacement, so falling
        // back to one would fail the comparison.
        ASSERT_GT(expected.size(), 1u);
        ASSERT_EQ(edits(from, to), expected) << "large round " << round;
    }
}

}  // namespace
}  // namespace zellori::mcp
