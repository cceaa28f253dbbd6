#!/usr/bin/env bash
# Decoding speed of the parallel bzip2 reader (bz2cat) against the plain
# reader, `bzip2 -dc` and `lbzip2 -dc`, on 64 MiB of incompressible bytes and
# 64 MiB of text, each compressed with `bzip2 -9`. Prints the median wall time
# of 5 runs, the decoded megabytes per second, the speed-up over `bzip2 -dc`,
# the median processor time (user + system) and the peak resident memory.
#   bench/bench_bz2.sh [build-dir]       (default: build/bench)
#   RUNS=3 SIZE_MIB=16 bench/bench_bz2.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
runs="${RUNS:-5}"
size_mib="${SIZE_MIB:-64}"
cores="$(nproc)"

for tool in bzip2 lbzip2 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench_bz2: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_FRONTEND=OFF -DBUILD_TESTING=OFF \
         -DWARNINGS_AS_ERRORS=OFF && cmake --build "$build" -j "$cores" --target bz2cat; } > "$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi
bz2cat="$build/bench/bz2cat"

# incompressible: what bzip2 stores as blocks of 900 kB that decode slowest
head -c "$((size_mib << 20))" /dev/urandom > "$work/random"
# text-like: lines of words from a small vocabulary, a fixed seed
awk -v limit="$((size_mib << 20))" 'BEGIN {
  srand(42)
  split("patch romfs le jeu des fichiers bloc données sortie tête pied appliquer parcourir 0x1F 4096 ok", w, " ")
  n = 0
  while (n < limit) {
    line = ""
    k = 4 + int(rand() * 10)
    for (i = 0; i < k; i++) line = line w[1 + int(rand() * 16)] " "
    line = line int(rand() * 100000)
    print line
    n += length(line) + 1
  }
}' > "$work/text.long"
head -c "$((size_mib << 20))" "$work/text.long" > "$work/text"

for f in random text; do bzip2 -9 -c "$work/$f" > "$work/$f.bz2"; done

# median wall time, median processor time and largest peak memory of `runs` runs
measure() {
  local walls=() cpus=() mem=0 e m u sy
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f '%e %M %U %S' -o "$work/time" "$@" > /dev/null
    read -r e m u sy < "$work/time"
    walls+=("$e")
    cpus+=("$(awk -v u="$u" -v s="$sy" 'BEGIN { print u + s }')")
    ((m > mem)) && mem=$m
  done
  local mid=$(((runs + 1) / 2))
  echo "$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "${mid}p")" \
       "$(printf '%s\n' "${cpus[@]}" | sort -g | sed -n "${mid}p")" "$mem"
}

printf '%d MiB per file, bzip2 -9, %d cores, median of %d runs\n' "$size_mib" "$cores" "$runs"
printf '%-8s %-22s %9s %9s %9s %9s %12s\n' file decoder seconds MB/s speed-up cpu-s peak-KiB
for f in random text; do
  in="$work/$f.bz2"
  # the reader must give the bytes back unchanged before it is timed
  "$bz2cat" "$in" | cmp -s - "$work/$f" || { echo "bench_bz2: bz2cat decoded $f wrongly" >&2; exit 1; }
  base=""
  while IFS='|' read -r label cmd; do
    read -r secs cpu mem < <(eval "measure $cmd")
    [[ -z "$base" ]] && base="$secs"
    awk -v l="$label" -v f="$f" -v s="$secs" -v b="$base" -v c="$cpu" -v m="$mem" -v size="$size_mib" 'BEGIN {
      printf "%-8s %-22s %9.2f %9.1f %8.2fx %9.2f %12d\n", f, l, s, size * 1.048576 / s, b / s, c, m }'
  done <<EOF
bzip2 -dc|bzip2 -dc "$in"
bz2cat -plain|"$bz2cat" -plain "$in"
bz2cat (parallel)|"$bz2cat" "$in"
lbzip2 -dc -n $cores|lbzip2 -dc -n "$cores" "$in"
EOF
done
