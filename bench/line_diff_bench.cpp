// How long the page renderer waits for a unified diff: a 10,000-line page with one or with 100
// changed lines, the costliest middle that is still searched, and a long thin middle.
#include <benchmark/benchmark.h>

#include <string>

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

// Lines 50, 150, ..., 9950: the middle is 9901 x 9901 lines, over the cap, so it is replaced
// whole and the diff has 19,805 lines.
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

// 3 old lines against 1,000,000 new ones, one of them shared: a thin middle far under the cap.
void thinMiddle(benchmark::State& state) {
    runDiff(state, "head\nA\nshared\nB\ntail\n",
            "head\n" + page(500000, "first") + "shared\n" + page(500000, "second") + "tail\n");
}
BENCHMARK(thinMiddle)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zellori::mcp
