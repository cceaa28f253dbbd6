#!/usr/bin/env bash
# Benchmark of the delta maker against Debian's bsdiff, side by side on the
# pairs that makedelta generates (bench/makedelta.cpp): the RomFS-like
# "classic" pair, program binaries with small edits all over ("program")
# and compressed assets with a few replaced ("assets"):
#   patch-maker bsdiff  vs  bsdiff     time, peak memory, delta size;
#                                      both deltas checked with Debian's bspatch
# and, for the LARGE size, patch-maker alone (time and peak memory).
# One run of each (bsdiff takes minutes). Not a test. Run on an idle machine:
# the times rely on every core.
#   bench/bench_maker.sh [build-dir]
#   SIZES="64 256" SHAPES="classic program assets" LARGE=1024 WORK=/tmp/bench_maker bench/bench_maker.sh
# Each shape is run at each size. Targets: time at most 0.2x bsdiff's, peak
# memory at most 0.6x, delta size at most 1.01x.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${1:-$root/build/maker}")"
sizes="${SIZES:-64 256}"
shapes="${SHAPES:-classic program assets}"
large="${LARGE-1024}"
work="${WORK:-/tmp/bench_maker}"
maker="$build/patch-maker/patch-maker"
makedelta="$build/bench/makedelta"

for tool in bsdiff bspatch /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps installs it)" >&2; exit 1; }
done
if [[ ! -x "$maker" || ! -x "$makedelta" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_FRONTEND=OFF -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j2 --target patch-maker makedelta >/dev/null
fi
mkdir -p "$work"
cd "$work"

echo "machine: $(nproc) cores, $(free -m | awk '/^Mem:/ {print $2}') MiB; load at start:$(uptime | sed 's/.*load average://')"

# measure <name> <command...>: runs the command under /usr/bin/time; sets
# wall, cpu (user + system) and peak (KiB).
measure() {
  local name=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$name.cost" "$@" >/dev/null
  read -r wall user sys peak <"$name.cost"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }')
}

# check <delta> <size>: Debian's bspatch must rebuild new<size>.
check() {
  bspatch "old$2" check.out "$1" && cmp -s check.out "new$2" || { echo "FAILED: $1 does not rebuild new$2" >&2; exit 1; }
  rm -f check.out
}

verdict() { awk -v r="$1" -v t="$2" 'BEGIN { printf "%.2fx (target <= %sx: %s)", r, t, r <= t ? "met" : "NOT met" }'; }

# pair <size> [shape]: makes old<name> and new<name>, the name being the
# size followed by the shape but for the classic one.
pair() {
  local shape=${2:-classic} name=$1
  [[ $shape == classic ]] || name=$1$shape
  if [[ ! -f "old$name" || ! -f "new$name" ]]; then
    echo "== making a $1 MiB $shape pair" >&2
    "$makedelta" "$1" "old$name" "new$name" "reference$name" 1 "$shape" 2>/dev/null
  fi
}

for run in $(for s in $sizes; do for h in $shapes; do echo "$s:$h"; done; done); do
  shape=${run#*:}
  size=${run%%:*}
  pair "$size" "$shape"
  [[ $shape == classic ]] || size=$size$shape
  echo "== ${run%%:*} MiB, $shape: old $(stat -c %s "old$size") bytes, new $(stat -c %s "new$size") bytes"
  measure maker "$maker" bsdiff "old$size" "new$size" "maker$size.bsdiff"
  mwall=$wall mcpu=$cpu mpeak=$peak
  check "maker$size.bsdiff" "$size"
  measure bsdiff bsdiff "old$size" "new$size" "debian$size.bsdiff"
  dwall=$wall dcpu=$cpu dpeak=$peak
  check "debian$size.bsdiff" "$size"
  msize=$(stat -c %s "maker$size.bsdiff")
  dsize=$(stat -c %s "debian$size.bsdiff")
  printf '%-22s %9s s wall %9s s cpu %9s KiB peak %12s bytes\n' "patch-maker bsdiff" "$mwall" "$mcpu" "$mpeak" "$msize"
  printf '%-22s %9s s wall %9s s cpu %9s KiB peak %12s bytes\n' "Debian bsdiff" "$dwall" "$dcpu" "$dpeak" "$dsize"
  echo "time   $(verdict "$(awk -v a="$mwall" -v b="$dwall" 'BEGIN { print a / b }')" 0.2)" \
       "  (cpu $(awk -v a="$mcpu" -v b="$dcpu" 'BEGIN { printf "%.2f", a / b }')x)"
  echo "memory $(verdict "$(awk -v a="$mpeak" -v b="$dpeak" 'BEGIN { print a / b }')" 0.6)"
  echo "size   $(verdict "$(awk -v a="$msize" -v b="$dsize" 'BEGIN { print a / b }')" 1.01)"
done

if [[ -n "$large" ]]; then
  pair "$large"
  echo "== $large MiB, patch-maker alone: old $(stat -c %s "old$large") bytes, new $(stat -c %s "new$large") bytes"
  measure maker "$maker" bsdiff "old$large" "new$large" "maker$large.bsdiff"
  check "maker$large.bsdiff" "$large"
  printf '%-22s %9s s wall %9s s cpu %9s KiB peak %12s bytes\n' "patch-maker bsdiff" "$wall" "$cpu" "$peak" \
    "$(stat -c %s "maker$large.bsdiff")"
fi
echo "load at end:$(uptime | sed 's/.*load average://')"
