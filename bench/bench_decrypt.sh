#!/usr/bin/env bash
# Payload decryption speed: `engine-bench decrypt IN OUT` against
# `openssl enc -d -aes-128-cbc` on the same 128 MiB payload, under the key and
# IV the build was configured with. Runs each five times, alternating, and
# prints the medians and their ratio (target: engine / openssl <= 1.2).
#
#   bench/bench_decrypt.sh [BUILD_DIR]    default: build/bench (configured and
#                                          built in Release when missing)
#   SIZE_MIB=32 bench/bench_decrypt.sh     a smaller payload
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
size_mib="${SIZE_MIB:-128}"
runs=5
target_ratio=1.2

if [[ ! -x "$build/bench/engine-bench" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_FRONTEND=OFF -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j2 --target engine-bench >/dev/null
fi
bench="$build/bench/engine-bench"

cache_value() {
  local v
  v="$(sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt")"
  [[ "$v" =~ ^[0-9a-fA-F]{32}$ ]] || { echo "no valid $1 in $build/CMakeCache.txt" >&2; exit 2; }
  echo "$v"
}
key="$(cache_value QMPATCH_KEY_HEX)"
iv="$(cache_value QMPATCH_IV_HEX)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/plain"
openssl enc -aes-128-cbc -K "$key" -iv "$iv" -in "$work/plain" -out "$work/payload"

# Wall time of one command in nanoseconds.
timed() {
  local start end
  start="$(date +%s%N)"
  "$@"
  end="$(date +%s%N)"
  echo $((end - start))
}

engine_times=()
openssl_times=()
for ((i = 0; i < runs; i++)); do
  t="$(timed "$bench" decrypt "$work/payload" "$work/out.engine" 2>"$work/engine.steps")" || { echo "engine-bench decrypt failed" >&2; exit 1; }
  engine_times+=("$t")
  t="$(timed openssl enc -d -aes-128-cbc -K "$key" -iv "$iv" -in "$work/payload" -out "$work/out.openssl")" ||
    { echo "openssl enc -d failed" >&2; exit 1; }
  openssl_times+=("$t")
done

cmp -s "$work/out.engine" "$work/plain" || { echo "engine-bench decrypt: wrong plaintext" >&2; exit 1; }
cmp -s "$work/out.openssl" "$work/plain" || { echo "openssl: wrong plaintext" >&2; exit 1; }

median() { printf '%s\n' "$@" | sort -n | sed -n "$(($# / 2 + 1))p"; }
engine_ns="$(median "${engine_times[@]}")"
openssl_ns="$(median "${openssl_times[@]}")"

awk -v e="$engine_ns" -v o="$openssl_ns" -v mib="$size_mib" -v runs="$runs" -v t="$target_ratio" 'BEGIN {
  r = e / o
  printf "decrypt %d MiB, median of %d runs\n", mib, runs
  printf "  engine-bench decrypt  %7.3f s  %7.1f MiB/s\n", e / 1e9, mib / (e / 1e9)
  printf "  openssl enc -d        %7.3f s  %7.1f MiB/s\n", o / 1e9, mib / (o / 1e9)
  printf "  ratio engine/openssl  %7.2fx  (target <= %.1fx: %s)\n", r, t, (r <= t ? "met" : "NOT met")
}'
echo "  engine-bench steps of the last run:"
sed 's/^/    /' "$work/engine.steps"
