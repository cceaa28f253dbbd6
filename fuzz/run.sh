#!/usr/bin/env bash
# Builds the fuzz targets with clang-14 and runs them, two at a time.
#   fuzz/run.sh [seconds per target] [target...]
# Defaults: 600 s, every target. Installs clang-14 and libclang-rt-14-dev as
# extras of scripts/deps (not among its defaults). Findings land in
# build/fuzz/findings/<target>/; add each to tests/corpus/<target>/ with its
# expected outcome in that folder's expected.txt.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"
seconds="${1:-600}"
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(cia_game cia_dlc inspect bspatch qmpatch loadtxt loadjson)
fi

"$root/scripts/deps" clang-14 libclang-rt-14-dev
cmake -S "$root" -B "$build" -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" --target fuzzers -j 2
rm -rf "$build/seeds"
"$build/fuzz/makeseeds" "$build/seeds"

export QT_QPA_PLATFORM=offscreen
run_one() {
  local t="$1"
  mkdir -p "$build/work/$t" "$build/findings/$t"
  # the regression corpus seeds the run as well
  local extra=()
  [[ -d "$root/tests/corpus/$t" ]] && extra=("$root/tests/corpus/$t")
  "$build/fuzz/fuzz_$t" "$build/work/$t" "$build/seeds/$t" "${extra[@]}" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t/" >"$build/fuzz_$t.log" 2>&1 || true
  echo "== $t: $(grep -E '^stat::number_of_executed_units' "$build/fuzz_$t.log" || echo 'no stats')" \
       "findings: $(find "$build/findings/$t" -type f | wc -l)"
}

for ((i = 0; i < ${#targets[@]}; i += 2)); do
  run_one "${targets[i]}" &
  if ((i + 1 < ${#targets[@]})); then run_one "${targets[i + 1]}" & fi
  wait
done
