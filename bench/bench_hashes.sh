#!/usr/bin/env bash
# What the console's hash checks cost (engine/integrity.hpp), at SIZE_MIB
# (default 1024) of RomFS file data made by makedelta and wrapped by
# makeconsistent into a CIA whose every hash holds:
#   sha256   openssl speed: SHA-256 throughput on one core (and MD5's)
#   verdict  engine-bench inspect (other-version: the whole dump read for its
#            hashes)  vs  engine-bench digest (today's MD5 of the RomFS)
#   apply    engine-bench apply with pieces whose output is checked  vs  the
#            same pieces with the head's content size zeroed (not checked),
#            both with the read-back; and Debian's bspatch on makedelta's
#            delta of the same size, the reference of the target
# RUNS runs of each (default 3), alternating; warm page cache. Not a test.
#   bench/bench_hashes.sh [BUILD_DIR]     default build/perf (Release)
#   SIZE_MIB=1024 RUNS=3 WORK=/tmp/bench_hashes bench/bench_hashes.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${1:-$root/build/perf}")"
size="${SIZE_MIB:-1024}"
runs="${RUNS:-3}"
work="${WORK:-/tmp/bench_hashes}"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_FRONTEND=OFF -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j2 --target engine-bench makedelta makeconsistent >/dev/null
bench="$build/bench/engine-bench"
mkdir -p "$work" && cd "$work"
if [[ ! -f out/game.cia || "$(stat -c %s old.romfs 2>/dev/null)" != $((size << 20)) ]]; then
  "$build/bench/makedelta" "$size" old.romfs new.romfs delta 1 few >/dev/null 2>&1
  "$build/bench/makeconsistent" old.romfs out
fi
openssl speed -evp sha256 -bytes 1048576 -seconds 3 2>/dev/null | tail -1
openssl speed -evp md5 -bytes 1048576 -seconds 3 2>/dev/null | tail -1
step() { grep -E "^$1 " | head -1; }
for i in $(seq "$runs"); do
  cat out/game.cia >/dev/null
  "$bench" digest game out/game.cia 2>&1 | step digest
  "$bench" inspect game out/game.cia 2>&1 | step inspect
done
for i in $(seq "$runs"); do
  for w in checked unchecked; do
    rm -rf "o_$w" && mkdir "o_$w"
    cat out/game.cia >/dev/null
    echo -n "$w: " && "$bench" apply game out/game.cia --pieces "out/$w" "o_$w" out.cia 2>&1 | step apply
  done
done
rm -rf o_checked o_unchecked
for i in $(seq "$runs"); do
  /usr/bin/time -f "bspatch %e s wall, %U s user" bspatch old.romfs ref.new delta
  rm -f ref.new
done
