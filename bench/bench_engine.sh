#!/usr/bin/env bash
# Benchmark of the engine against Debian's tools on a RomFS-like pair:
#   engine-bench bspatch  vs  bspatch     (time, peak memory, identical output)
#   engine-bench digest   vs  md5sum      (same RomFS bytes, wrapped in a CIA)
# Median of RUNS runs each, warm page cache. Not a test.
#   BUILD=build/engine SIZE_MIB=64 RUNS=5 WORK=/tmp/bench_engine bench/bench_engine.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$root/build/engine}"
size_mib="${SIZE_MIB:-64}"
runs="${RUNS:-5}"
work="${WORK:-/tmp/bench_engine}"
bench="$build/bench/engine-bench"

for tool in bsdiff bspatch md5sum openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps installs it)" >&2; exit 1; }
done
if [[ ! -x "$bench" || ! -x "$build/bench/makecia" ]]; then
  cmake -S "$root" -B "$build" -DBUILD_FRONTEND=OFF -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j2 --target engine-bench makecia >/dev/null
fi
mkdir -p "$work"
cd "$work"

half=$((size_mib * 1024 * 1024 / 2))

# Deterministic incompressible bytes: AES-CTR of zeros under a fixed key.
# (the generators end on SIGPIPE when head has enough: no pipefail there)
stream() ( # seed bytes
  set +o pipefail
  openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$1")" -iv 0 </dev/zero 2>/dev/null | head -c "$2"
)

# Text of dialogue-like lines from a fixed vocabulary.
text() ( # seed bytes
  set +o pipefail
  awk -v seed="$1" 'BEGIN {
    srand(seed)
    split("the a you I we they to of and in is it that this what here there with for on my your " \
          "sword shield castle knight dragon village forest river quest treasure king queen " \
          "please thank hello goodbye yes no maybe never always again where when why how " \
          "fight run talk open close take give find lost found return journey night day", w, " ")
    n = length(w)
    for (;;) {
      line = "msg_" int(rand() * 100000) " = \""
      k = 4 + int(rand() * 12)
      for (i = 0; i < k; i++) line = line w[1 + int(rand() * n)] " "
      print line "\";"
    }
  }' | head -c "$2"
)

if [[ ! -f old.romfs || ! -f delta || "$(stat -c %s old.romfs)" != $((2 * half)) ]]; then
  echo "== making a ${size_mib} MiB RomFS-like pair and its delta" >&2
  { stream 1 "$half"; text 1 "$half"; } > old.romfs
  # binary half: a few regions replaced; text half: words translated (lengths change)
  { stream 1 "$half" > bin.new
    for i in 1 3 5 7 11 13; do
      stream $((100 + i)) $((256 * 1024)) | dd of=bin.new bs=64K seek=$((i * 32)) conv=notrunc status=none
    done
    cat bin.new
    text 1 "$half" | sed -e 's/ sword / épée /g; s/ castle / château /g; s/ hello / bonjour /g' \
                         -e 's/ thank / merci /g; s/ knight / chevalier /g; s/ night / nuit /g'
  } > new.full
  head -c $((2 * half)) new.full > new.romfs   # keep a whole number of media units
  rm -f bin.new new.full
  /usr/bin/time -f "%e s, %M KiB" -o bsdiff.cost bsdiff old.romfs new.romfs delta
  echo "bsdiff: $(cat bsdiff.cost)" >&2
fi

# The RomFS in a CIA: 64-byte header (empty cert, ticket, TMD), one NCCH
# content whose RomFS starts one media unit in (makecia).
"$build/bench/makecia" old.romfs game.cia

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One timed run: wall time (ns clock), CPU time (user + sys) and peak memory
# appended to <label>.wall, <label>.cpu, <label>.mem.
once() { # label command...
  local label="$1" start end; shift
  start=$(date +%s%N)
  /usr/bin/time -f "%U %S %M" -o "$label.t" "$@" >"$label.out" 2>/dev/null
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }' >> "$label.wall"
  awk '{ printf "%.2f\n", $1 + $2 }' "$label.t" >> "$label.cpu"
  awk '{ print $3 }' "$label.t" >> "$label.mem"
}
# Runs of the two commands alternate, so that load from elsewhere on the
# machine falls on both alike.
versus() { # label-a label-b ; commands in arrays a and b
  rm -f "$1".wall "$1".cpu "$1".mem "$2".wall "$2".cpu "$2".mem
  for _ in $(seq "$runs"); do
    once "$1" "${a[@]}"
    once "$2" "${b[@]}"
  done
}
med() { median < "$1"; }

echo "== apply (median of $runs)" >&2
a=("$bench" bspatch old.romfs engine.new delta); b=(bspatch old.romfs bspatch.new delta)
versus engine-apply bspatch-apply
cmp -s engine.new bspatch.new && cmp -s engine.new new.romfs && same=identical || same=DIFFERENT

echo "== digest (median of $runs)" >&2
a=("$bench" digest game game.cia); b=(md5sum old.romfs)
versus engine-digest md5sum
[[ "$(cat engine-digest.out)" == "$(cut -d' ' -f1 md5sum.out)" ]] && digest=equal || digest=DIFFERENT

oldk=$(( $(stat -c %s old.romfs) / 1024 )); deltak=$(( $(stat -c %s delta) / 1024 ))
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "n/a" }'; }
row() { # name label note
  printf '%-22s %9s %9s %11s   %s\n' "$1" "$(med "$2.wall")" "$(med "$2.cpu")" "$(med "$2.mem")" "$3"
}
printf '\n%-22s %9s %9s %11s   %s\n' "" "wall (s)" "cpu (s)" "peak (KiB)" "note"
row "engine-bench bspatch" engine-apply "output $same"
row "bspatch" bspatch-apply "ratio wall $(ratio "$(med engine-apply.wall)" "$(med bspatch-apply.wall)"), cpu $(ratio "$(med engine-apply.cpu)" "$(med bspatch-apply.cpu)") (target <= 1.00x)"
printf '%-22s %9s %9s %11s   %s\n' "" "" "" "" "apply peak limit old+delta+64MiB = $((oldk + deltak + 65536)) KiB"
row "engine-bench digest" engine-digest "digest $digest (peak target <= 65536 KiB)"
row "md5sum" md5sum "ratio wall $(ratio "$(med engine-digest.wall)" "$(med md5sum.wall)"), cpu $(ratio "$(med engine-digest.cpu)" "$(med md5sum.cpu)") (target <= 1.15x)"
printf '\nRomFS %s MiB, delta %s KiB, %s alternating runs each, warm cache, load average %s\n' \
  "$size_mib" "$deltak" "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
