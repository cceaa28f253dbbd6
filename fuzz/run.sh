#!/usr/bin/env bash
# The fuzzing campaign: builds the libFuzzer targets with clang-14 and runs
# each target, in slices, until it reaches its goal: coverage (libFuzzer's
# "cov") not grown for PLATEAU seconds and at least its number of executions.
#
#   fuzz/run.sh [target...]          run the campaign (every target by default)
#   fuzz/run.sh --status [target...] what each target has reached so far
#   fuzz/run.sh --keep [target...]   minimise the corpora into fuzz/corpus now
#   fuzz/run.sh --coverage [target...]
#                                    the edges each kept corpus reaches, by
#                                    function ("<target> covered|uncovered
#                                    hits: H edges: E/N <function> <file:line>")
#
# A campaign may span sessions: it goes on where it stopped. Everything it
# keeps between runs is under FUZZ_WORK (default ~/.cache/patcher-fuzz):
#   corpus/<target>/    what the runs found
#   state/<target>      executions, seconds, coverage so far, seconds since
#                       the coverage last grew, and "finding" once one is found
#   findings/<target>/  inputs that crashed or broke a check
#   logs/<target>.log   libFuzzer's output of the latest slice
# Each slice starts from that corpus, the corpus kept in the repository
# (fuzz/corpus/<target>/, minimised), the seeds made by makeseeds and the
# regression corpus (tests/corpus/<target>/), so a fresh FUZZ_WORK resumes
# from the kept corpus. A target that reaches its goal has its corpus
# minimised into fuzz/corpus/<target>/ by coverage edges (the smallest input
# for each edge the smaller ones miss), if all kept corpora stay under 5 MB.
# A finding stops its target (the others go on): fix it, add it to
# tests/corpus/<target>/ with its outcome in expected.txt, delete its state
# line "finding" and run again.
#
# Settings (environment): SLICE seconds per slice (300), PLATEAU seconds
# without growth (1200), JOBS targets at a time (1). Executions: 10 million
# for bspatch, qmpatch, cia_game and cia_dlc, 2 million for the others.
# Start it at low priority on a shared machine:
#   nice -n 19 fuzz/run.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"
work="${FUZZ_WORK:-$HOME/.cache/patcher-fuzz}"
slice="${SLICE:-300}"
plateau="${PLATEAU:-1200}"
jobs="${JOBS:-1}"
keptlimit=$((5 * 1000 * 1000))
all=(bspatch qmpatch cia_game cia_dlc inspect integrity romfs exefs bz2par loadtxt loadjson)

mode=run
case "${1:-}" in
--status) mode=status; shift ;;
--keep) mode=keep; shift ;;
--coverage) mode=coverage; shift ;;
-*) echo "usage: $0 [--status|--keep|--coverage] [target...]" >&2; exit 2 ;;
esac
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [[ " ${all[*]} " == *" $t "* ]] || { echo "$0: no target $t (${all[*]})" >&2; exit 2; }
done

goal() {
  case "$1" in
  bspatch | qmpatch | cia_game | cia_dlc) echo 10000000 ;;
  *) echo 2000000 ;;
  esac
}

# state <target>: sets executions, seconds, cov, ft, still, finding.
state() {
  executions=0 seconds=0 cov=0 ft=0 still=0 finding=""
  local file="$work/state/$1" key value
  [[ -f $file ]] || return 0
  while read -r key value; do
    case "$key" in
    executions | seconds | cov | ft | still) printf -v "$key" '%s' "$value" ;;
    finding) finding=$value ;;
    esac
  done <"$file"
}

savestate() {
  mkdir -p "$work/state"
  {
    echo "executions $executions"
    echo "seconds $seconds"
    echo "cov $cov"
    echo "ft $ft"
    echo "still $still"
    [[ -z $finding ]] || echo "finding $finding"
  } >"$work/state/$1.new"
  mv "$work/state/$1.new" "$work/state/$1"
}

reached() { ((executions >= $(goal "$1") && still >= plateau)); }

status() {
  local t
  for t in "${targets[@]}"; do
    state "$t"
    local rate=0
    ((seconds == 0)) || rate=$((executions / seconds))
    local what="running"
    if [[ -n $finding ]]; then what="finding: $finding"; elif reached "$t"; then what="goal reached"; fi
    printf '%-9s %11d executions of %d, %6d s, %5d exec/s, cov %d ft %d, cov still for %d s: %s\n' \
      "$t" "$executions" "$(goal "$t")" "$seconds" "$rate" "$cov" "$ft" "$still" "$what"
  done
}

build() {
  "$root/scripts/deps" clang-14 libclang-rt-14-dev
  cmake -S "$root" -B "$build" -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 -DBUILD_TESTING=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build "$build" --target fuzzers -j 2
  rm -rf "$build/seeds"
  "$build/fuzz/makeseeds" "$build/seeds"
}

# The folders a run of <target> reads, the one it adds to first.
inputs() {
  local t=$1 dir
  echo "$work/corpus/$t"
  for dir in "$root/fuzz/corpus/$t" "$build/seeds/$t" "$root/tests/corpus/$t"; do
    [[ -d $dir ]] && echo "$dir"
  done
}

options() {
  local t=$1
  echo -rss_limit_mb=2048 -timeout=30
  # Decoding jobs end on the pool's threads after their reader has closed:
  # allocations and frees of one input seldom balance, and libFuzzer would
  # run a whole leak check after nearly every input. Leaks are still looked
  # for when the process ends.
  [[ $t != bz2par ]] || echo -detect_leaks=0
}

export QT_QPA_PLATFORM=offscreen

# keep <target>: the minimised corpus into fuzz/corpus/<target>. The merge
# counts edges, not hit counts (-use_counters=0), and takes the inputs from
# the smallest up, keeping one only for an edge none before it reached: the
# large seeds stay out where a small consistent dump reaches the same code
# (counting hits, the large dumps and what grew from them are kept for the
# counts of blocks only they hash, and the corpora of the dump targets reach
# tens of MB).
keep() {
  local t=$1
  local merged="$work/merge/$t"
  local dirs
  mapfile -t dirs < <(inputs "$t")
  rm -rf "$merged"
  mkdir -p "$merged" "${dirs[0]}"
  # shellcheck disable=SC2046
  "$build/fuzz/fuzz_$t" -merge=1 -use_counters=0 $(options "$t") "$merged" "${dirs[@]}" \
    >"$work/logs/$t.merge.log" 2>&1 || {
    echo "$t: the merge failed, see $work/logs/$t.merge.log" >&2
    return 1
  }
  local others=0 dir
  for dir in "$root"/fuzz/corpus/*/; do
    [[ -d $dir && $dir != "$root/fuzz/corpus/$t/" ]] && others=$((others + $(du -sb "$dir" | cut -f1)))
  done
  local size
  size=$(du -sb "$merged" | cut -f1)
  if ((others + size >= keptlimit)); then
    echo "$t: minimised corpus of $size bytes not kept: the kept corpora would reach $((others + size)) bytes" >&2
    return 0
  fi
  rm -rf "$root/fuzz/corpus/$t"
  mkdir -p "$root/fuzz/corpus"
  cp -r "$merged" "$root/fuzz/corpus/$t"
  echo "$t: kept $(find "$merged" -type f | wc -l) inputs, $size bytes, in fuzz/corpus/$t"
}

# slice <target>: one run of $slice seconds; updates the state.
slice() {
  local t=$1
  local log="$work/logs/$t.log"
  local dirs
  mapfile -t dirs < <(inputs "$t")
  mkdir -p "${dirs[0]}" "$work/findings/$t" "$work/logs"
  # crashes, broken checks, leaks, time-outs and memory blow-ups; not the
  # slow units libFuzzer also writes there (a loaded machine makes them)
  local before
  before=$(find "$work/findings/$t" -type f ! -name 'slow-unit-*' | wc -l)
  # shellcheck disable=SC2046
  "$build/fuzz/fuzz_$t" "${dirs[@]}" $(options "$t") -max_total_time="$slice" -print_final_stats=1 \
    -artifact_prefix="$work/findings/$t/" >"$log" 2>&1 || true
  local ran newcov newft
  ran=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  newcov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  newft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  state "$t"
  executions=$((executions + ${ran:-0}))
  seconds=$((seconds + slice))
  if ((${newcov:-0} > cov)); then
    cov=$newcov
    still=0
  else
    still=$((still + slice))
  fi
  ((${newft:-0} <= ft)) || ft=$newft
  if (($(find "$work/findings/$t" -type f ! -name 'slow-unit-*' | wc -l) > before)); then
    finding=$(find "$work/findings/$t" -type f ! -name 'slow-unit-*' -newer "$log.start" | head -1)
  fi
  savestate "$t"
}

campaign() {
  local t=$1
  while true; do
    state "$t"
    if [[ -n $finding ]]; then
      echo "$t: stopped on a finding: $finding (log: $work/logs/$t.log)"
      return 0
    fi
    if reached "$t"; then
      echo "$t: goal reached"
      keep "$t" || true
      return 0
    fi
    touch "$work/logs/$t.log.start"
    slice "$t"
    (targets=("$t"); status)
  done
}

mkdir -p "$work/logs"
case "$mode" in
status) status ;;
keep)
  # the targets and seeds of a running campaign are used as they are
  [[ -x $build/fuzz/fuzz_bz2par && -d $build/seeds ]] || build >/dev/null
  for t in "${targets[@]}"; do keep "$t"; done
  ;;
coverage)
  [[ -x $build/fuzz/fuzz_bz2par ]] || build >/dev/null
  for t in "${targets[@]}"; do
    [[ -d $root/fuzz/corpus/$t ]] || { echo "$t: no kept corpus" >&2; continue; }
    # shellcheck disable=SC2046
    "$build/fuzz/fuzz_$t" -runs=0 -print_coverage=1 $(options "$t") "$root/fuzz/corpus/$t" 2>&1 |
      sed -n "s/^COVERED_FUNC: /$t covered /p; s/^UNCOVERED_FUNC: /$t uncovered /p"
  done
  ;;
run)
  build
  echo "campaign in $work: ${targets[*]}, $jobs at a time"
  running=0
  for t in "${targets[@]}"; do
    campaign "$t" &
    running=$((running + 1))
    if ((running >= jobs)); then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait
  status
  ;;
esac
