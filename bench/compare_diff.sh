#!/usr/bin/env bash
# Whole-process timing of bench_unified_diff against GNU `diff -U0` on 10,000-line page pairs,
# printing both medians and their ratio. See README.md for the cases.
# Usage: bench/compare_diff.sh [BUILD_DIR]   (default: build/dev; needs the bench_unified_diff target)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/dev}"
[ -x "$build/bin/bench_unified_diff" ] ||
  { echo "build the bench_unified_diff target in $build first" >&2; exit 1; }
program="$(realpath "$build/bin/bench_unified_diff")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A page-like text of 10,000 lines in which every EVERY-th line from FROM up to (not including)
# TO is rewritten.
page() {
  awk -v every="$1" -v from="$2" -v to="$3" 'BEGIN {
    for (i = 0; i < 10000; i++) {
      tag = (i >= from && i < to && (i - from) % every == 0) ? "edited" : "item"
      printf "- %s %d: a line of page text of ordinary length\n", tag, i
    }
  }'
}

page 1 0 0 >"$work/old.md"
page 1 5000 5001 >"$work/one.md"         # one changed line
page 100 50 10000 >"$work/scattered.md"  # 100 changes over the whole page: middle over the pair cap
page 19 4000 5900 >"$work/window.md"     # 100 changes within 1,882 lines: middle under the cap

# Our hunks in diff's spelling: diff leaves out a count of 1 and dates the file-name lines.
ours_as_diff() {
  "$program" "$@" | tail -n +3 |
    sed -E 's/^(@@ -[0-9]+),1 /\1 /; s/^(@@ -[0-9,]+ \+[0-9]+),1 @@/\1 @@/'
}

printf '%-10s %10s %10s %14s %10s %7s\n' case "our lines" "ours (ms)" "diff -U0 (ms)" "diff lines" ratio
for case in one scattered window; do
  old="$work/old.md" new="$work/$case.md"
  # Both make the same shortest script: under the pair cap always, over it within the edit bound.
  if ! cmp -s <(ours_as_diff "$old" "$new") <(diff -U0 "$old" "$new" | tail -n +3); then
    echo "$case: hunks differ from diff -U0" >&2
    exit 1
  fi
  # diff exits with status 1 when the files differ, hence --ignore-failure.
  hyperfine --warmup 5 -N --ignore-failure --style none --export-json "$work/$case.json" \
    "$program $old $new" "diff -U0 $old $new" >/dev/null 2>"$work/hyperfine.log" ||
    { cat "$work/hyperfine.log" >&2; exit 1; }
  ours=$(jq '.results[0].median * 1000' "$work/$case.json")
  theirs=$(jq '.results[1].median * 1000' "$work/$case.json")
  printf '%-10s %10d %10.2f %14.2f %10d %7.2f\n' "$case" "$("$program" "$old" "$new" | wc -l)" \
    "$ours" "$theirs" "$( (diff -U0 "$old" "$new" || true) | wc -l)" "$(jq -n "$ours / $theirs")"
done
echo "ratio = our median / diff's median (below 1: ours is faster)"
