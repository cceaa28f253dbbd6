#!/usr/bin/env bash
# What each way to play costs: engine-bench apply --form cia|luma|emulator
# on a dump of SIZE_MIB (default 1024) of RomFS files made by makefolders,
# whose translation changes PERCENT % of the files (default 2) in place and
# the ExeFS code. For each form, pinned to 1, 2 and 4 cores and to all
# (taskset): the wall time and the bytes written to the output folder (a
# CIA; the title's folder). Debian's bspatch on the same delta, the
# reference for making the new RomFS. RUNS runs of each (default 3), each
# after an untimed one; warm page cache; the output folder is on WORK's
# disk, not a memory card. Not a test.
#   bench/bench_forms.sh [BUILD_DIR]     default build/perf (Release)
#   SIZE_MIB=1024 PERCENT=2 RUNS=3 CORES="1 2 4 15" WORK=/tmp/bench_forms bench/bench_forms.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${1:-$root/build/perf}")"
size="${SIZE_MIB:-1024}"
percent="${PERCENT:-2}"
runs="${RUNS:-3}"
work="${WORK:-/tmp/bench_forms}"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_FRONTEND=OFF -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j2 --target engine-bench makefolders >/dev/null
bench="$build/bench/engine-bench"
mkdir -p "$work" && cd "$work"
if [[ ! -f made-$size-$percent ]]; then
  rm -f made-*
  "$build/bench/makefolders" "$size" "$percent" .
  "$bench" romfs game game.cia old.romfs 2>/dev/null
  touch "made-$size-$percent"
fi
for cores in ${CORES:-1 2 4 $(nproc)}; do
  pin="taskset -c 0-$((cores - 1))"
  for form in cia luma emulator; do
    for i in $(seq 0 "$runs"); do
      rm -rf out && mkdir out
      cat game.cia >/dev/null
      log=$($pin "$bench" apply game game.cia --pieces pieces out Jeu.cia --form "$form" 2>&1 >/dev/null)
      [[ $i == 0 ]] && continue  # untimed
      wall=$(grep -E '^apply ' <<<"$log" | awk '{print $2}')
      written=$(find out -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }')
      files=$(find out -type f | wc -l)
      anon=$(grep -E '^anonpeak ' <<<"$log" | awk '{print $2}')
      echo "$form cores=$cores wall=${wall}s written=$written bytes in $files files anonpeak=${anon}KiB"
    done
  done
  for i in $(seq "$runs"); do
    rm -f ref.new
    /usr/bin/time -f "bspatch cores=$cores wall=%es" $pin bspatch old.romfs ref.new pieces/gameromfs.bsdiff 2>&1
  done
done
rm -rf out ref.new
