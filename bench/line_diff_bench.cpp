// How long the page renderer waits for a unified diff: a 10,000-line page with one or with 100
// changed lines, the costliest middles that are still searched, and a long thin middle.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zellori_mcp/line_diff.h"

namespace zellori::mcp {
namespace {

// A page-like text of `count` lines; `tag` makes the lines of two texts differ.
std::string page(size_t count, const std::string& tag = "item") {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += "- " + tag + " " + std::to_string(i) + ": a line of page text of ordinary length\n";
    }
    return text;
}

// The 10,000-line page with every `every`-th line from `from` up to (not including) `to`
// rewritten.
std::string edited(size_t every, size_t from, size_t to) {
    std::string text;
    for (size_t i = 0; i < 10000; ++i) {
        const bool changed = i >= from && i < to && (i - from) % every == 0;
        text += "- " + std::string(changed ? "edited" : "item") + " " + std::to_string(i) +
                ": a line of page text of ordinary length\n";
    }
    return text;
}

void runDiff(benchmark::State& state, const std::string& from, const std::string& to) {
    size_t lines = 0;
    for (auto _ : state) {
        std::vector<std::string> diff =
            unifiedDiff(from, to, "https://example.com/new", "https://example.com/old");
        lines = diff.size();
        benchmark::DoNotOptimize(diff);
    }
    state.counters["diffLines"] = static_cast<double>(lines);
}

void oneChangedLine(benchmark::State& state) {
    runDiff(state, page(10000), edited(1, 5000, 5001));
}
BENCHMARK(oneChangedLine)->Unit(benchmark::kMicrosecond);

// Lines 50, 150, ..., 9950: the middle is 9901 x 9901 lines, over the pair cap, but its 200
// edits are within the edit bound, so the diff has 100 hunks (302 lines), as `diff -U0` gives.
void hundredScatteredChanges(benchmark::State& state) {
    runDiff(state, page(10000), edited(100, 50, 10000));
}
BENCHMARK(hundredScatteredChanges)->Unit(benchmark::kMicrosecond);

// Lines 4000, 4019, ..., 5881: a 1882 x 1882 middle, under the cap, so the script is searched.
void hundredChangesUnderTheCap(benchmark::State& state) {
    runDiff(state, page(10000), edited(19, 4000, 5900));
}
BENCHMARK(hundredChangesUnderTheCap)->Unit(benchmark::kMicrosecond);

// 1999 x 2000 middle lines with nothing in common: 3,998,000 pairs, just under the cap, and the
// longest edit script there can be for that size.
void worstCaseUnderTheCap(benchmark::State& state) {
    runDiff(state, "head\n" + page(1999, "old") + "tail\n",
            "head\n" + page(2000, "new") + "tail\n");
}
BENCHMARK(worstCaseUnderTheCap)->Unit(benchmark::kMillisecond);

// The most edits a middle of `count` x `count` lines may have and still be searched.
size_t editBound(size_t count) {
    return maximumDiffWork / (2 * count);
}

// The smallest middle over the pair cap (2001 x 2001 lines, where the bound allows the most
// edits): all lines differ but the fewest that bring its edits down to the bound, which are the
// same in both texts and in the same order. With argument 0 they are spread evenly over both
// texts; with 1 they stand near the start of the old text and near the end of the new one, so
// that the script runs far off the main diagonal.
void smallestMiddleAtTheEditBound(benchmark::State& state) {
    const size_t count = 2001;
    const size_t shared = (2 * count - editBound(count) + 1) / 2;
    // Never the first or last line, which would shrink the middle.
    auto positions = [&](size_t first, size_t last) {
        std::vector<bool> same(count, false);
        for (size_t j = 0; j < shared; ++j) {
            same[first + j * (last - first) / (shared - 1)] = true;
        }
        return same;
    };
    const bool crosswise = state.range(0) == 1;
    const std::vector<bool> inOld = crosswise ? positions(1, shared) : positions(1, count - 2);
    const std::vector<bool> inNew =
        crosswise ? positions(count - 1 - shared, count - 2) : positions(1, count - 2);
    std::string from = "head\n";
    std::string to = "head\n";
    size_t oldShared = 0;
    size_t newShared = 0;
    for (size_t i = 0; i < count; ++i) {
        from += inOld[i] ? "shared " + std::to_string(oldShared++) + "\n"
                         : "- old " + std::to_string(i) + "\n";
        to += inNew[i] ? "shared " + std::to_string(newShared++) + "\n"
                       : "- new " + std::to_string(i) + "\n";
    }
    runDiff(state, from + "tail\n", to + "tail\n");
}
BENCHMARK(smallestMiddleAtTheEditBound)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The 10,000-line page with as many rewritten lines, evenly spread, as the bound allows (two
// edits each).
void pageAtTheEditBound(benchmark::State& state) {
    const size_t rewritten = editBound(10000) / 2;
    const size_t every = 10000 / rewritten;
    runDiff(state, page(10000), edited(every, 0, every * rewritten));
}
BENCHMARK(pageAtTheEditBound)->Unit(benchmark::kMillisecond);

// The same on a page whose lines are all alike but the rewritten ones, so that every diagonal
// of the search slides along long runs of equal lines: the (old + new) x edits worst case.
void repetitivePageAtTheEditBound(benchmark::State& state) {
    const size_t rewritten = editBound(10000) / 2;
    const size_t every = 10000 / rewritten;
    std::string from;
    std::string to;
    for (size_t i = 0; i < 10000; ++i) {
        const bool changed = i % every == 0 && i / every < rewritten;
        from += changed ? "- old " + std::to_string(i) + "\n" : "- same\n";
        to += changed ? "- new " + std::to_string(i) + "\n" : "- same\n";
    }
    runDiff(state, from, to);
}
BENCHMARK(repetitivePageAtTheEditBound)->Unit(benchmark::kMillisecond);

// 3 old lines against 1,000,000 new ones, one of them shared: a thin middle far under the cap.
void thinMiddle(benchmark::State& state) {
    runDiff(state, "head\nA\nshared\nB\ntail\n",
            "head\n" + page(500000, "first") + "shared\n" + page(500000, "second") + "tail\n");
}
BENCHMARK(thinMiddle)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zellori::mcp
