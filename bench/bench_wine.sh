#!/usr/bin/env bash
# The Windows build's apply under Wine against the Linux build's on the same
# files and processors: engine-bench.exe apply under wine, engine-bench apply
# natively, on
#   - the demo samples (the builtin edition's game and DLC from pieces, the
#     file edition's game from its patch file);
#   - a 16 MiB RomFS-like pair whose delta reads the old RomFS scattered
#     (makedelta's "scattered" shape, wrapped in a CIA), from pieces;
#   - no work at all (engine-bench without arguments): what starting the
#     program costs, under Wine and natively.
# Per case: the median wall time of RUNS runs of each, the median of
# engine-bench's own apply time (the time inside the process), and their
# ratios (Wine / Linux). Each output is checked against its expected MD5
# first. Not a test: nothing is passed or failed on a time.
#
# Run by `scripts/windows-release --compare`, in its Wine session (WINEPREFIX,
# WINEPATH to the libraries), on the release and builds it has made:
#   bench/bench_wine.sh WINDOWS_BUILD NATIVE_BUILD RELEASE
#   CORES=8 RUNS=5 WORK=/tmp/bench_wine    CORES: a taskset list that pins
#                                          every run (Wine's server too);
#                                          default: not pinned
set -euo pipefail
if (($# != 3)); then
  echo "usage: $0 WINDOWS_BUILD NATIVE_BUILD RELEASE" >&2
  exit 2
fi
winbench="$(realpath "$1")/bench/engine-bench.exe"
native="$(realpath "$2")"
bench="$native/bench/engine-bench"
makedelta="$native/bench/makedelta"
release="$(realpath "$3")"
runs="${RUNS:-5}"
cores="${CORES:-}"
work="$(realpath -m "${WORK:-/tmp/bench_wine}")"
for f in "$winbench" "$bench" "$makedelta"; do
  [[ -x $f || -f $f ]] || { echo "bench_wine: $f is missing" >&2; exit 1; }
done
[[ -n ${WINEPREFIX:-} ]] || { echo "bench_wine: no Wine session: run by scripts/windows-release --compare" >&2; exit 1; }

pin=()
[[ -n $cores ]] && pin=(taskset -c "$cores")
winpath() { printf 'Z:%s' "${1//\//\\}"; }
le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
med() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }
secs() { [[ $1 == - ]] && echo - || echo "$1 s"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.1fx", a / b }'; }

mkdir -p "$work"
cd "$work"

# the scattered pair, made once
scattered="$work/scattered"
if [[ ! -f $scattered/made ]]; then
  rm -rf "$scattered"
  mkdir -p "$scattered/pieces"
  "$makedelta" 16 "$scattered/old.romfs" "$scattered/new.romfs" "$scattered/pieces/gameromfs.bsdiff" 7 scattered \
    2>/dev/null
  units=$(($(stat -c %s "$scattered/old.romfs") / 512))
  { le32 64; head -c 60 /dev/zero
    head -c 256 /dev/zero; printf 'NCCH'; le32 $((units + 1)); head -c $((0x1B0 - 0x108)) /dev/zero
    le32 1; le32 "$units"; head -c $((512 - 0x1B8)) /dev/zero
    cat "$scattered/old.romfs"
  } >"$scattered/game.cia"
  head -c $(((1 << 20) + 1234)) /dev/urandom >"$scattered/pieces/head.bin"
  head -c $(((1 << 19) + 77)) /dev/urandom >"$scattered/pieces/foot.bin"
  cat "$scattered/pieces/head.bin" "$scattered/new.romfs" "$scattered/pieces/foot.bin" | md5sum | cut -d' ' -f1 \
    >"$scattered/expected.md5"
  touch "$scattered/made"
fi

fp="$release/samples/file-patcher"
bp="$release/samples/builtin-patcher"
pieces="$release/builtin-patcher/patches"
md5line() { sed -n "$1p" "$2" | cut -d' ' -f1; }
# name | target | dump | --pieces or --qmpatch | source | expected MD5
cases=(
  "builtin game|game|$bp/jeu-de-base.cia|--pieces|$pieces|$(md5line 1 "$bp/patched.md5")"
  "builtin dlc|dlc|$bp/dlc.cia|--pieces|$pieces|$(md5line 2 "$bp/patched.md5")"
  "file game|game|$fp/jeu-de-base.cia|--qmpatch|$fp/demo.qmpatch|$(md5line 1 "$fp/patched.md5")"
  "scattered 16 MiB|game|$scattered/game.cia|--pieces|$scattered/pieces|$(cat "$scattered/expected.md5")"
)

# Wine's server for the whole comparison, pinned like the programs: each
# wine command then starts no server of its own. Ended afterwards, so that
# what runs next in the session has a server of its own, not pinned.
end_server() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}
end_server
trap end_server EXIT
"${pin[@]}" wineserver -p

# once LABEL COMMAND...: one run; wall seconds to LABEL.wall, engine-bench's
# own apply time to LABEL.inside
once() {
  local label="$1" start end
  shift
  start=$(date +%s%N)
  "${pin[@]}" "$@" >/dev/null 2>"$label.err" || [[ $label == *start* ]] ||
    { echo "bench_wine: $label failed:" >&2; cat "$label.err" >&2; exit 1; }
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }' >>"$label.wall"
  tr -d '\r' <"$label.err" | sed -n 's/^apply  *\([0-9.]*\) s.*/\1/p' >>"$label.inside"
}

printf '%-18s %10s %10s %7s   %10s %10s %7s\n' "" "Linux" "Wine" "ratio" "Linux in" "Wine in" "ratio"
row() { # row NAME LABEL
  local lw ww li wi
  lw="$(med <"$2.linux.wall")" ww="$(med <"$2.wine.wall")"
  li="$(med <"$2.linux.inside")" wi="$(med <"$2.wine.inside")"
  printf '%-18s %10s %10s %7s   %10s %10s %7s\n' "$1" "$(secs "$lw")" "$(secs "$ww")" "$(ratio "$ww" "$lw")" \
    "$(secs "$li")" "$(secs "$wi")" "$(ratio "$wi" "$li")"
}

rm -f ./*.wall ./*.inside
for r in $(seq "$runs"); do
  once start.linux "$bench"
  once start.wine wine "$winbench"
done
row "program start" start

n=0
for c in "${cases[@]}"; do
  IFS='|' read -r name t dump how source expected <<<"$c"
  n=$((n + 1))
  rm -rf out.linux out.wine
  mkdir -p out.linux out.wine
  for r in $(seq "$runs"); do
    once "case$n.linux" "$bench" apply "$t" "$dump" "$how" "$source" out.linux out.cia
    once "case$n.wine" wine "$winbench" apply "$t" "$(winpath "$dump")" "$how" "$(winpath "$source")" \
      "$(winpath "$work/out.wine")" out.cia
    if ((r == 1)); then
      for side in linux wine; do
        [[ "$(md5sum <"out.$side/out.cia" | cut -d' ' -f1)" == "$expected" ]] ||
          { echo "bench_wine: $name: the $side output differs" >&2; exit 1; }
      done
    fi
  done
  row "$name" "case$n"
done
echo "medians of $runs runs${cores:+, pinned to processors $cores}; \"in\": engine-bench's own apply time"
rm -rf out.linux out.wine
