#!/usr/bin/env bash
# The whole apply of one output (engine-bench apply --pieces: delta read,
# dump read as the delta asks, new RomFS written and read back, renamed) at
# several RomFS sizes (64 and 1024 MiB by default), against Debian's bspatch
# on the same bytes and, when BASE names the build folder of an earlier
# engine-bench, against that one (the apply as it was). Prints per size:
#   - median wall time of each, and the ratios to bspatch;
#   - the apply's peak private (anonymous) memory against delta + 96 MiB;
#   - how long the apply and the read-back each take (the apply without the
#     read-back is what compares with BASE, which had none);
# then, on the largest size, the cancel reaction at several points of the
# apply and of the read-back (three tries each), and the cost of the progress
# reports.
# Each output is checked byte for byte first. Warm page cache; run it on an
# idle machine. Not a test: the targets are printed as met or missed.
#
#   bench/bench_apply.sh [BUILD_DIR]     default build/perf, configured and
#                                        built in Release when missing
#   SIZES="64 1024" RUNS=5 BASE=build/base WORK=/tmp/bench_apply bench/bench_apply.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${1:-$root/build/perf}")"
sizes="${SIZES:-64 1024}"
runs="${RUNS:-5}"
work="${WORK:-/tmp/bench_apply}"
base="${BASE:-}"

for tool in bspatch /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench_apply: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_FRONTEND=OFF -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j2 --target engine-bench makedelta makecia >/dev/null
bench="$build/bench/engine-bench"
makedelta="$build/bench/makedelta"
makecia="$build/bench/makecia"
basebench=""
[[ -n "$base" ]] && basebench="$(realpath -m "$base")/bench/engine-bench"

bytesof() { stat -c %s "$1"; }
med() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
peak() { sort -g "$1" | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = op == "<=" ? v <= t : v >= t; print ok ? "met" : "MISSED" }'; }

# One timed run: wall seconds to <label>.wall, peak RSS KiB to <label>.rss,
# and, for engine-bench, peak private KiB and stage times from its report.
once() { # label command...
  local label="$1" start end; shift
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$label.t" "$@" >/dev/null 2>"$label.err" ||
    { echo "bench_apply: $label failed:" >&2; cat "$label.err" >&2; exit 1; }
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }' >> "$label.wall"
  tail -1 "$label.t" >> "$label.rss"
  sed -n 's/^anonpeak *\([0-9]*\) KiB/\1/p' "$label.err" >> "$label.anon"
  sed -n 's/^  apply *\([0-9.]*\) s.*/\1/p' "$label.err" >> "$label.applystage"
  sed -n 's/^  verify *\([0-9.]*\) s.*/\1/p' "$label.err" >> "$label.verifystage"
}

for size in $sizes; do
  dir="$work/$size"
  mkdir -p "$dir/pieces" "$dir/out" "$dir/baseout"
  cd "$dir"
  if [[ ! -f delta || "$(bytesof old.romfs)" != $((size << 20)) ]]; then
    echo "== $size MiB: making the pair and its delta" >&2
    "$makedelta" "$size" old.romfs new.romfs delta 2>makedelta.log
    rm -f game.cia
  fi
  if [[ ! -f game.cia ]]; then
    "$makecia" old.romfs game.cia
    head -c $(((3 << 20) + 1234)) /dev/urandom > pieces/head.bin
    head -c $(((1 << 20) + 77)) /dev/urandom > pieces/foot.bin
    cp delta pieces/gameromfs.bsdiff
  fi
  dsize=$(bytesof delta)

  echo "== $size MiB: checking the output" >&2
  rm -f out/out.cia ref.new
  "$bench" apply game game.cia --pieces pieces out out.cia 2>/dev/null
  bspatch old.romfs ref.new delta
  cat pieces/head.bin ref.new pieces/foot.bin | cmp -s - out/out.cia ||
    { echo "bench_apply: the output differs from head + bspatch + foot" >&2; exit 1; }
  rm -f ref.new

  echo "== $size MiB: timing, $runs runs each" >&2
  labels="apply bspatch"
  [[ -n "$basebench" ]] && labels="apply baseapply bspatch"
  for l in $labels; do rm -f "$l".wall "$l".rss "$l".anon "$l".applystage "$l".verifystage; done
  for _ in $(seq "$runs"); do
    once apply "$bench" apply game game.cia --pieces pieces out out.cia
    [[ -n "$basebench" ]] && once baseapply "$basebench" apply game game.cia --pieces pieces baseout out.cia
    once bspatch bspatch old.romfs bspatch.new delta
  done
  rm -f bspatch.new

  limitk=$(((dsize + 1023) / 1024 + 96 * 1024))
  a=$(ratio "$(med apply.wall)" "$(med bspatch.wall)")
  ap=$(peak apply.anon)
  {
    printf '\n%s MiB RomFS: delta %s bytes; %s runs each; %s cores; load average at the end %s\n' \
      "$size" "$dsize" "$runs" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
    printf '  %-34s %8s %12s %12s\n' "" "wall s" "peak RSS KiB" "private KiB"
    printf '  %-34s %8s %12s %12s   %sx bspatch\n' "engine-bench apply (now)" "$(med apply.wall)" "$(peak apply.rss)" "$ap" "$a"
    if [[ -n "$basebench" ]]; then
      b=$(ratio "$(med baseapply.wall)" "$(med bspatch.wall)")
      printf '  %-34s %8s %12s %12s   %sx bspatch\n' "engine-bench apply (BASE)" "$(med baseapply.wall)" "$(peak baseapply.rss)" "-" "$b"
    fi
    printf '  %-34s %8s %12s\n' "bspatch (no output assembly)" "$(med bspatch.wall)" "$(peak bspatch.rss)"
    printf '  stages of the apply: apply %s s, read-back %s s (medians)\n' "$(med apply.applystage)" "$(med apply.verifystage)"
    printf '  targets:\n'
    printf '    private peak   %s KiB  (<= delta + 96 MiB = %s KiB)  %s\n' "$ap" "$limitk" "$(verdict "$ap" "<=" "$limitk")"
    if [[ -n "$basebench" ]]; then
      s=$(ratio "$(med apply.applystage)" "$(med bspatch.wall)")
      printf '    time           %sx bspatch without the read-back, %sx with it  (<= BASE %sx)  %s\n' \
        "$s" "$a" "$b" "$(verdict "$s" "<=" "$b")"
    fi
    printf '    read-back adds %s s (%sx bspatch)\n' "$(med apply.verifystage)" \
      "$(ratio "$(med apply.verifystage)" "$(med bspatch.wall)")"
  } | tee "$dir/summary.txt"
done

# Cancel reaction, on the largest size: cancelled from another thread once
# the apply or the read-back has done a given part of its work.
echo "== $size MiB: cancel reaction" >&2
{
  printf '  cancel reaction (engine, from cancel() to the step'"'"'s end):\n'
  for point in apply:0 apply:0.25 apply:0.5 apply:0.75 apply:0.99 verify:0 verify:0.5 verify:0.99; do
    for _ in 1 2 3; do
      line=$("$bench" apply game game.cia --pieces pieces out out.cia --cancel-at "$point" 2>&1 | grep '^cancel' || true)
      printf '    at %-11s %s\n' "$point" "${line#cancel   }"
    done
  done
  cost=$("$bench" progresscost 2>/dev/null)
  printf '  progress: %s ns per report, one per MiB of new RomFS and of read-back:' "$cost"
  awk -v c="$cost" -v t="$(med apply.wall)" -v mib="$size" \
    'BEGIN { printf " %.4f %% of the apply\n", 100 * c * 1e-9 * 2 * mib / t }'
} | tee -a "$dir/summary.txt"
