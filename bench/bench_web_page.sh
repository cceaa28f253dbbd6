#!/usr/bin/env bash
# The page against the native engine on the same files and cores: the
# digest of a dump and the apply of its pieces by native engine-bench and
# by the page's worker in headless Chromium (bench/web_page_bench.js), with
# threads (cross-origin isolated) and without, pinned to 2 cores and on all
# (taskset). Prints the medians and the module's heap after the applies
# against the delta + 160 MiB it should stay within. Not a test: the
# targets are printed as met or missed. The pair's head is random bytes,
# so that its output is not checked as a CIA; a second apply, "checked",
# rebuilds a CIA whose every hash holds (makeconsistent) and checks the
# console's hashes on its output, as a player's output is. A last line
# per core set applies as a player's page does: streamed into a download
# through the edition's page and its service worker (bench/web_page_bench.js
# says what each line holds: each run's times, stages, memory, threads).
#
#   bench/bench_web_page.sh [BUILD_DIR]     default build/perf (engine-bench, Release)
#   SIZE=1024 RUNS=3 WORK=/tmp/bench_web_page bench/bench_web_page.sh
#   CORES="6,7" bench/bench_web_page.sh     the core sets to run on, each
#                                           as taskset takes it (default:
#                                           "0-1 all", all being every core)
#
# Needs the web toolchain (scripts/web-libs), chromium and playwright-core
# (scripts/web-page-test installs it into ~/.cache/patcher-web/node).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${1:-$root/build/perf}")"
size="${SIZE:-1024}"
runs="${RUNS:-3}"
work="${WORK:-/tmp/bench_web_page}"
export CHROMIUM="${CHROMIUM:-$(command -v chromium)}"
export NODE_PATH="${PATCHER_WEB_CACHE:-$HOME/.cache/patcher-web}/node/node_modules"
[[ -f $NODE_PATH/playwright-core/package.json ]] || { echo "bench_web_page: run scripts/web-page-test once first" >&2; exit 1; }

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_FRONTEND=OFF -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j6 --target engine-bench makedelta makecia makeconsistent >/dev/null
bench="$build/bench/engine-bench"
bytesof() { stat -c %s "$1"; }
med() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print v <= t ? "met" : "MISSED" }'; }

mkdir -p "$work/pieces" "$work/out"
cd "$work"
# The pair as bench_apply.sh makes it: a CIA of one NCCH around the old RomFS.
if [[ ! -f delta || "$(bytesof old.romfs)" != $((size << 20)) ]]; then
  echo "== $size MiB: making the pair and its delta" >&2
  "$build/bench/makedelta" "$size" old.romfs new.romfs delta 2>makedelta.log
  rm -f game.cia
fi
if [[ ! -f game.cia ]]; then
  "$build/bench/makecia" old.romfs game.cia
  head -c $(((3 << 20) + 1234)) /dev/urandom > pieces/head.bin
  head -c $(((1 << 20) + 77)) /dev/urandom > pieces/foot.bin
  cp delta pieces/gameromfs.bsdiff
fi
rm -f new.romfs
if [[ ! -f consistent/game.cia || consistent/game.cia -ot old.romfs ]]; then
  echo "== $size MiB: making a CIA whose hashes hold" >&2
  "$build/bench/makeconsistent" old.romfs consistent >/dev/null
fi
"$root/scripts/web-release" "$work/site" >/dev/null
digest="$("$bench" digest game game.cia 2>/dev/null)"
checked_digest="$("$bench" digest game consistent/game.cia 2>/dev/null)"

# One native run: wall seconds on stdout.
native() { # cores what...
  local start end
  start=$(date +%s%N)
  taskset -c "$1" "${@:2}" >/dev/null 2>&1
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}

all="0-$(($(nproc) - 1))"
delta_mib=$(( ($(bytesof delta) + 1048575) >> 20 ))
for cores in ${CORES:-0-1 all}; do
  [[ $cores == all ]] && cores="$all"
  echo "== cores $cores" >&2
  digest_native="$(for _ in $(seq "$runs"); do native "$cores" "$bench" digest game game.cia; done | med)"
  apply_native="$(for _ in $(seq "$runs"); do
    native "$cores" "$bench" apply game game.cia --pieces pieces out out.cia; done | med)"
  checked_native="$(for _ in $(seq "$runs"); do
    native "$cores" "$bench" apply game consistent/game.cia --pieces consistent/checked out out.cia; done | med)"
  echo "native engine-bench: digest $digest_native s, apply $apply_native s, checked apply $checked_native s"
  for flavour in threads single; do
    line="$(taskset -c "$cores" node "$root/bench/web_page_bench.js" "$work/site/builtin-patcher" game.cia pieces \
      "$digest" "$flavour" "$runs")"
    echo "$line"
    first="$(head -n 1 <<<"$line")"
    d="$(sed -n 's/.*digest \([0-9.]*\) s.*/\1/p' <<<"$first")"
    a="$(sed -n 's/.*apply \([0-9.]*\) s.*/\1/p' <<<"$first")"
    heap="$(sed -n 's/.*heap \([0-9]*\) MiB.*/\1/p' <<<"$first")"
    echo "  digest $(ratio "$d" "$digest_native")x native (target 1.5x: $(verdict "$(ratio "$d" "$digest_native")" 1.5))," \
         "apply $(ratio "$a" "$apply_native")x native (target 2.5x: $(verdict "$(ratio "$a" "$apply_native")" 2.5))," \
         "heap $heap MiB against delta + 160 = $((delta_mib + 160)) MiB ($(verdict "$heap" $((delta_mib + 160))))"
    line="$(taskset -c "$cores" node "$root/bench/web_page_bench.js" "$work/site/builtin-patcher" consistent/game.cia \
      consistent/checked "$checked_digest" "$flavour" "$runs")"
    a="$(head -n 1 <<<"$line" | sed -n 's/.*apply \([0-9.]*\) s.*/\1/p')"
    echo "checked: $line"
    echo "  checked apply $(ratio "$a" "$checked_native")x native (target 2.5x:" \
         "$(verdict "$(ratio "$a" "$checked_native")" 2.5))"
  done
  # As a player's page does it: the edition's page, each output streamed
  # into a download through its service worker.
  line="$(taskset -c "$cores" node "$root/bench/web_page_bench.js" "$work/site/builtin-patcher" game.cia pieces \
    "$digest" stream "$runs")"
  echo "$line"
  a="$(head -n 1 <<<"$line" | sed -n 's/.*apply \([0-9.]*\) s.*/\1/p')"
  echo "  streamed apply $(ratio "$a" "$apply_native")x native (target 2.5x: $(verdict "$(ratio "$a" "$apply_native")" 2.5))"
done
