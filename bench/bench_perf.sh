#!/usr/bin/env bash
# Speed and memory of the patching path against the reference tools on the
# same bytes, at several RomFS sizes (64 and 1024 MiB by default) and delta
# shapes (SHAPES, default "few translation heavy scattered reordered": about
# 2 %, 20 % and 25 % of the RomFS new; texts rewritten from runs found all
# over the old RomFS; a rebuilt RomFS's files in another order; see
# bench/makedelta.cpp; a shape written "few+writer" has its delta's streams
# compressed as patch-maker writes them, pieces compressed side by side whose
# blocks fall where bsdiff's do). On every shape:
#   apply     engine-bench bspatch (the old file held whole)
#             engine-bench apply --pieces   (the programs' path: the RomFS
#             engine-bench apply --qmpatch   read from a CIA, head and foot,
#                                            the read-back)
#                                            vs  bspatch (outputs compared):
#             time ratio, busy cores (processor time / wall time of the apply
#             step, and of the whole run), peak private memory and the RomFS
#             bytes read from the dump
# and, on the first shape only (all of them skipped with APPLY_ONLY=1):
#   decode    bz2cat on the delta's diff and extra blocks alone
#                                            vs  bzip2 -dc  vs  lbzip2 -dc -n <cores>
#   digest    engine-bench digest game CIA   vs  md5sum on the same RomFS bytes
#   patchgame engine-bench apply game CIA --qmpatch FILE ...
#                                            vs  openssl enc -d + bspatch + cat head new foot
# Each line: median wall time, median processor time (user + system) and the
# largest peak resident memory of RUNS runs; the commands of a line group run
# in turn, so load from elsewhere falls on all alike. Warm page cache and
# memory (see group below). Not a test: the targets are printed as met or
# missed.
#
# The pairs and deltas come from makedelta (bench/makedelta.cpp): computing a
# delta by suffix sorting takes tens of minutes and ~17x the input in memory
# at 512 MiB.
#
#   bench/bench_perf.sh [BUILD_DIR]       default build/perf, configured and
#                                         built in Release when missing
#   SIZES="64 1024" SHAPES="few scattered" RUNS=5 RUNS_LARGE=3 APPLY_ONLY=1 \
#   WARMUP=1 WORK=/tmp/bench_perf CORES="1 2 4 all" CPUS=0-14 bench/bench_perf.sh
# CORES (default "all"): every shape is timed once per entry, each command
# (bspatch alike) pinned with taskset to that many of the processors in CPUS
# (default: those this script may run on), taken from the first; "all" pins
# to all of them. Busy cores are printed for each stage of the apply (apply,
# verify) as engine-bench reports them.
# RUNS_LARGE (default RUNS) applies to sizes of 256 MiB and more. Targets of
# the apply, for engine-bench bspatch and the programs' path alike: on every
# processor, at most 0.43x bspatch below 1 GiB, 0.35x from 1 GiB; pinned to
# 1, 2 or 4 of them, at most 0.80x, 0.40x, 0.22x; the programs' path within
# 1.1x of engine-bench bspatch, its private memory at most the delta +
# 96 MiB; busy cores at least 0.9 of the cores.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${1:-$root/build/perf}")"
sizes="${SIZES:-64 1024}"
shapes="${SHAPES:-few translation heavy scattered reordered}"
apply_only="${APPLY_ONLY:-0}"
runs="${RUNS:-5}"
runs_large="${RUNS_LARGE:-$runs}"
warmup="${WARMUP:-1}"
work="${WORK:-/tmp/bench_perf}"
core_counts="${CORES:-all}"

# The processors to pin to, one number a word: CPUS, or those this script may
# run on.
expand_cpus() {
  local part out=()
  IFS=, read -ra parts <<< "$1"
  for part in "${parts[@]}"; do
    if [[ "$part" == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
read -ra cpus <<< "$(expand_cpus "${CPUS:-$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)}")"

for tool in bspatch bzip2 lbzip2 md5sum openssl taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench_perf: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_FRONTEND=OFF -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j2 --target engine-bench bz2cat makedelta makecia >/dev/null
bench="$build/bench/engine-bench"
bz2cat="$build/bench/bz2cat"
makedelta="$build/bench/makedelta"

cache_value() {
  local v
  v="$(sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt")"
  [[ "$v" =~ ^[0-9a-fA-F]{32}$ ]] || { echo "bench_perf: no valid $1 in $build/CMakeCache.txt" >&2; exit 2; }
  echo "$v"
}
key="$(cache_value QMPATCH_KEY_HEX)"
iv="$(cache_value QMPATCH_IV_HEX)"

le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
le64at() { od -An -t u8 -j "$2" -N 8 "$1" | tr -d ' '; }  # little-endian host
bytesof() { stat -c %s "$1"; }
cut_bytes() { dd if="$1" of="$2" bs=4M iflag=skip_bytes,count_bytes skip="$3" count="$4" status=none; }
kib() { echo $((($1 + 1023) / 1024)); }

# Commands run pinned to count of the processors in cpus (all: every one);
# cores is then that number, and every_cpu 1 for "all" (CPUS=0-3 with
# CORES=4 is 4 pinned cores, not all of them).
pin_to() { # count
  local n="$1"
  every_cpu=0
  [[ "$n" == all ]] && n=${#cpus[@]} && every_cpu=1
  ((n >= 1 && n <= ${#cpus[@]})) || { echo "bench_perf: cannot pin to $1 of ${#cpus[@]} processors" >&2; exit 2; }
  cores=$n
  pin=(taskset -c "$(IFS=,; echo "${cpus[*]:0:$n}")")
}
# The apply's target against bspatch on the cores pinned to.
apply_target() { # size_mib
  if ((every_cpu)); then
    if (($1 >= 1024)); then echo 0.35; else echo 0.43; fi
  elif ((cores == 1)); then echo 0.80
  elif ((cores == 2)); then echo 0.40
  elif ((cores <= 4)); then echo 0.22
  else echo 0.43
  fi
}
pin_to all

# The inputs of one size and shape in the current folder, made once and kept.
prepare() { # size_mib shape
  if [[ ! -f delta || "$(bytesof old.romfs)" != $(($1 << 20)) ]]; then
    echo "== $1 MiB, $2: making the pair and its delta" >&2
    "$makedelta" "$1" old.romfs new.romfs delta 1 "$2" 2>makedelta.log
    rm -f game.cia patch.qmpatch
  fi
  # the delta's blocks alone, cut out by the header's lengths
  local c d
  c=$(le64at delta 8); d=$(le64at delta 16)
  cut_bytes delta diff.bz2 $((32 + c)) "$d"
  tail -c +$((32 + c + d + 1)) delta > extra.bz2

  # the RomFS in a CIA: 64-byte header (empty certificate chain, ticket, TMD),
  # one NCCH content whose RomFS starts one media unit in (makecia)
  [[ -f game.cia ]] || "$build/bench/makecia" old.romfs game.cia

  # a patch file: head (3 MiB and a bit), delta, foot (1 MiB and a bit) in one
  # payload under the build's key; game section only
  if [[ ! -f patch.qmpatch ]]; then
    head -c $(((3 << 20) + 1234)) /dev/urandom > head.bin
    head -c $(((1 << 20) + 77)) /dev/urandom > foot.bin
    local h f n
    h=$(bytesof head.bin); n=$(bytesof delta); f=$(bytesof foot.bin)
    { printf 'QMP\0\0\6'; head -c 10 /dev/zero
      le32 0; le32 "$h"; le32 "$h"; le32 "$n"; le32 $((h + n)); le32 "$f"
      head -c 24 /dev/zero
      cat head.bin delta foot.bin | openssl enc -aes-128-cbc -K "$key" -iv "$iv"
    } > patch.qmpatch
  fi
  # the same pieces as files, for builtin-patcher's path
  mkdir -p pieces engine.out ref.out
  cp head.bin pieces/head.bin; cp foot.bin pieces/foot.bin; cp delta pieces/gameromfs.bsdiff
  hsize=$(bytesof head.bin); dsize=$(bytesof delta); fsize=$(bytesof foot.bin)
}

# The reference for patchgame: decrypt, cut, bspatch, concatenate.
reference() { # key iv headsize deltasize footsize
  tail -c +65 patch.qmpatch | openssl enc -d -aes-128-cbc -K "$1" -iv "$2" -out ref.plain
  cut_bytes ref.plain ref.head 0 "$3"
  cut_bytes ref.plain ref.delta "$3" "$4"
  cut_bytes ref.plain ref.foot $(($3 + $4)) "$5"
  bspatch old.romfs ref.new ref.delta
  cat ref.head ref.new ref.foot > ref.out/out.cia
}
export -f reference cut_bytes

# One timed run: wall time (ns clock), processor time and peak memory appended
# to <label>.wall, <label>.cpu, <label>.mem; standard output is dropped.
once() { # label command...
  local label="$1" start end; shift
  start=$(date +%s%N)
  /usr/bin/time -f "%U %S %M" -o "$label.t" "${pin[@]}" "$@" >/dev/null 2>"$label.err" ||
    { echo "bench_perf: $label failed:" >&2; cat "$label.err" >&2; exit 1; }
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }' >> "$label.wall"
  awk 'END { printf "%.2f\n", $1 + $2 }' "$label.t" >> "$label.cpu"
  awk 'END { print $3 }' "$label.t" >> "$label.mem"
  # engine-bench's own apply step: its busy cores; its private memory and
  # the RomFS bytes it read from the dump
  sed -n 's/^apply .* \([0-9.]*\) cores$/\1/p' "$label.err" >> "$label.step"
  sed -n 's/^  apply .* \([0-9.]*\) cores$/\1/p' "$label.err" >> "$label.sapply"
  sed -n 's/^  verify .* \([0-9.]*\) cores$/\1/p' "$label.err" >> "$label.sverify"
  sed -n 's/^anonpeak \([0-9]*\) KiB$/\1/p' "$label.err" >> "$label.anon"
  sed -n 's/^dump *\([0-9]*\) bytes read.*/\1/p' "$label.err" >> "$label.dump"
}
# Every run starts with the outputs of earlier runs removed and written back,
# outside the timing: replacing a file of a GiB makes the system free its
# blocks and pages, seconds of one core that belong to no tool.
settle() {
  rm -f engine.new bspatch.new engine.out/out.cia engine.out/pieces.cia ref.out/out.cia
  sync
}
# Runs the commands of cmd_<label> for each label in turn, n times. Each
# timed run follows an untimed run of the same command (WARMUP=0: none):
# a virtual machine may give its free memory back to the host and page idle
# files out, so that the first run after a pause meets memory and inputs
# that must be brought back first (seconds at 1 GiB for a command that
# holds the old file whole); the untimed run brings back what the command
# needs, for every command alike.
group() { # n labels...
  local n="$1" l; shift
  for l in "$@"; do rm -f "$l".wall "$l".cpu "$l".mem "$l".step "$l".sapply "$l".sverify "$l".anon "$l".dump; done
  for _ in $(seq "$n"); do
    for l in "$@"; do
      if [[ "$warmup" != 0 ]]; then
        settle
        eval "\"\${pin[@]}\" \"\${cmd_${l//-/_}[@]}\"" >/dev/null 2>&1 || true  # a failure shows in the timed run
      fi
      settle
      eval "once \"\$l\" \"\${cmd_${l//-/_}[@]}\""
    done
  done
}
med() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
medor() { if [[ -s "$1" ]]; then med "$1"; else echo -; fi; }
# median over the runs of processor time / wall time
busy() { paste "$1.cpu" "$1.wall" | awk '{ printf "%.2f\n", $1 / $2 }' > "$1.busy"; med "$1.busy"; }
peak() { sort -g "$1" | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = op == "<=" ? v <= t : v >= t; print ok ? "met" : "MISSED" }'; }
row() { # name label note
  printf '  %-30s %8s %8s %10s   %s\n' "$1" "$(med "$2.wall")" "$(med "$2.cpu")" "$(peak "$2.mem")" "$3"
}

for size in $sizes; do
 first=1
 for shape in $shapes; do
  dir="$work/$size/$shape"
  mkdir -p "$dir"
  cd "$dir"
  prepare "$size" "$shape"
  n=$runs
  ((size >= 256)) && n=$runs_large

  # correctness first, outside the timings
  echo "== $size MiB, $shape: checking outputs" >&2
  bspatch old.romfs bspatch.new delta
  "$bench" bspatch old.romfs engine.new delta 2>/dev/null
  cmp -s bspatch.new new.romfs || { echo "bench_perf: bspatch output differs from makedelta's new" >&2; exit 1; }
  cmp -s engine.new new.romfs || { echo "bench_perf: engine-bench bspatch output differs" >&2; exit 1; }
  rm -f engine.out/out.cia engine.out/pieces.cia
  "$bench" apply game game.cia --pieces pieces engine.out pieces.cia 2>/dev/null
  "$bench" apply game game.cia --qmpatch patch.qmpatch engine.out out.cia 2>/dev/null
  cat head.bin new.romfs foot.bin > expected.cia
  cmp -s engine.out/pieces.cia expected.cia || { echo "bench_perf: engine-bench apply --pieces output differs" >&2; exit 1; }
  cmp -s engine.out/out.cia expected.cia || { echo "bench_perf: engine-bench apply --qmpatch output differs" >&2; exit 1; }
  rm -f engine.new bspatch.new expected.cia

  : > "$dir/summary.txt"
  for count in $core_counts; do
  pin_to "$count"
  echo "== $size MiB, $shape: timing the apply on $cores cores, $n runs each" >&2
  cmd_engine_apply=("$bench" bspatch old.romfs engine.new delta)
  cmd_pieces_apply=("$bench" apply game game.cia --pieces pieces engine.out pieces.cia)
  cmd_qmpatch_apply=("$bench" apply game game.cia --qmpatch patch.qmpatch engine.out out.cia)
  cmd_bspatch_apply=(bspatch old.romfs bspatch.new delta)
  group "$n" engine-apply pieces-apply qmpatch-apply bspatch-apply
  rm -f engine.new bspatch.new
  target=$(apply_target "$size")
  cores_target=$(awk -v c="$cores" 'BEGIN { print 0.9 * c }')
  anon_limit=$(($(kib "$(bytesof delta)") + 98304))
  {
    printf '\n%s MiB RomFS, shape %s: %s; delta %s bytes; %s runs each, %s cores, load average at the end %s\n' \
      "$size" "$shape" "$(sed -n 's/.*(\([0-9.]* % new bytes\)).*/\1/p' makedelta.log)" "$(bytesof delta)" "$n" "$cores" \
      "$(cut -d' ' -f1-3 /proc/loadavg)"
    printf '  %-30s %8s %8s %10s   %s\n' "" "wall s" "cpu s" "peak KiB" ""
    row "engine-bench bspatch" engine-apply "output identical to bspatch's"
    row "engine-bench apply --pieces" pieces-apply "output: head, bspatch's new, foot"
    row "engine-bench apply --qmpatch" qmpatch-apply "output: head, bspatch's new, foot"
    row "bspatch" bspatch-apply ""
    for l in engine-apply pieces-apply qmpatch-apply; do
      a=$(ratio "$(med $l.wall)" "$(med bspatch-apply.wall)")
      c=$(med $l.step)
      printf '    %-13s %sx bspatch (<= %sx) %s; busy cores %s of %s in the apply step (>= %s) %s, %s over the run\n' \
        "${l%-apply}" "$a" "$target" "$(verdict "$a" "<=" "$target")" "$c" "$cores" "$cores_target" \
        "$(verdict "$c" ">=" "$cores_target")" "$(busy $l)"
      [[ $l == engine-apply ]] ||
        printf '    %-13s busy cores by stage: apply %s, verify %s\n' "${l%-apply}" "$(medor $l.sapply)" "$(medor $l.sverify)"
    done
    for l in pieces-apply qmpatch-apply; do
      e=$(ratio "$(med $l.wall)" "$(med engine-apply.wall)")
      m=$(peak $l.anon)
      printf '    %-13s %sx engine-bench bspatch (<= 1.10x) %s; private memory %s KiB (<= delta + 96 MiB = %s KiB) %s; dump read %s bytes of %s\n' \
        "${l%-apply}" "$e" "$(verdict "$e" "<=" 1.10)" "$m" "$anon_limit" "$(verdict "$m" "<=" "$anon_limit")" \
        "$(peak $l.dump)" "$(bytesof old.romfs)"
    done
  } | tee -a "$dir/summary.txt"
  done
  pin_to all
  [[ "$first" == 1 && "$apply_only" != 1 ]] || continue
  first=0

  bspatch old.romfs bspatch.new delta
  for b in diff extra; do
    [[ "$("$bz2cat" $b.bz2 | md5sum)" == "$(bzip2 -dc $b.bz2 | md5sum)" ]] ||
      { echo "bench_perf: bz2cat decodes the $b block differently" >&2; exit 1; }
  done
  extrasize=$(bzip2 -dc extra.bz2 | wc -c)
  rm -f engine.out/out.cia
  "$bench" apply game game.cia --qmpatch patch.qmpatch engine.out out.cia 2>/dev/null
  reference "$key" "$iv" "$hsize" "$dsize" "$fsize"
  cmp -s engine.out/out.cia ref.out/out.cia || { echo "bench_perf: patchgame output differs from the reference" >&2; exit 1; }
  [[ "$("$bench" digest game game.cia 2>/dev/null)" == "$(md5sum < old.romfs | cut -d' ' -f1)" ]] ||
    { echo "bench_perf: digests differ" >&2; exit 1; }
  rm -f ref.plain ref.head ref.delta ref.foot ref.new engine.new bspatch.new

  echo "== $size MiB, $shape: timing the rest, $n runs each" >&2
  for b in diff extra; do
    cmd_bz2cat=("$bz2cat" "$b.bz2"); cmd_bzip2=(bzip2 -dc "$b.bz2"); cmd_lbzip2=(lbzip2 -dc -n "$cores" "$b.bz2")
    group "$n" bz2cat bzip2 lbzip2
    for t in bz2cat bzip2 lbzip2; do
      for s in wall cpu mem; do mv "$t.$s" "$t-$b.$s"; done
    done
  done
  cmd_engine_digest=("$bench" digest game game.cia)
  cmd_md5sum=(md5sum old.romfs)
  group "$n" engine-digest md5sum
  cmd_engine_patchgame=("$bench" apply game game.cia --qmpatch patch.qmpatch engine.out out.cia)
  cmd_reference_patchgame=(bash -c "set -e; reference $key $iv $hsize $dsize $fsize")
  group "$n" engine-patchgame reference-patchgame
  rm -f ref.plain ref.head ref.delta ref.foot ref.new engine.new bspatch.new

  oldk=$(kib "$(bytesof old.romfs)"); deltak=$(kib "$dsize"); limitk=$((oldk + deltak + 131072))
  x=$(ratio "$(med bzip2-extra.wall)" "$(med bz2cat-extra.wall)")
  dg=$(ratio "$(med engine-digest.wall)" "$(med md5sum.wall)")
  p=$(ratio "$(med engine-patchgame.wall)" "$(med reference-patchgame.wall)")
  ap=$(peak engine-apply.mem); pp=$(peak engine-patchgame.mem); dp=$(peak engine-digest.mem)

  {
    printf '\n%s MiB RomFS, shape %s: new %s bytes; delta %s bytes (control %s, diff %s, extra %s compressed; extra %s decoded)\n' \
      "$size" "$shape" "$(bytesof new.romfs)" "$dsize" "$(le64at delta 8)" "$(le64at delta 16)" "$(bytesof extra.bz2)" "$extrasize"
    printf '%s runs each, %s cores, load average at the end %s\n' "$n" "$cores" "$(cut -d' ' -f1-3 /proc/loadavg)"
    printf '  %-30s %8s %8s %10s   %s\n' "" "wall s" "cpu s" "peak KiB" ""
    row "engine-bench bspatch" engine-apply "output identical to bspatch's"
    row "bspatch" bspatch-apply ""
    for b in diff extra; do
      row "bz2cat $b block" bz2cat-$b "$(ratio "$(med bzip2-$b.wall)" "$(med bz2cat-$b.wall)")x as fast as bzip2 -dc"
      row "bzip2 -dc $b block" bzip2-$b ""
      row "lbzip2 -dc -n $cores $b block" lbzip2-$b "$(ratio "$(med bzip2-$b.wall)" "$(med lbzip2-$b.wall)")x as fast as bzip2 -dc"
    done
    row "engine-bench digest" engine-digest "digest equal to md5sum's"
    row "md5sum" md5sum ""
    row "engine-bench apply --qmpatch" engine-patchgame "output identical to the reference's"
    row "openssl + bspatch + cat" reference-patchgame ""
    printf '  targets:\n'
    printf '    apply peak       %s KiB          (<= old + delta + 128 MiB = %s KiB)  %s\n' "$ap" "$limitk" "$(verdict "$ap" "<=" "$limitk")"
    printf '    patchgame peak   %s KiB          (same limit, for reference)  %s\n' "$pp" "$(verdict "$pp" "<=" "$limitk")"
    printf '    extra decode     %sx bzip2 -dc speed (>= 1.70x)  %s\n' "$x" "$(verdict "$x" ">=" 1.7)"
    printf '    digest time      %sx md5sum         (<= 1.05x)  %s\n' "$dg" "$(verdict "$dg" "<=" 1.05)"
    printf '    digest peak      %s KiB          (<= 32768 KiB)  %s\n' "$dp" "$(verdict "$dp" "<=" 32768)"
    printf '    patchgame time   %sx the reference  (no target)\n' "$p"
  } | tee -a "$dir/summary.txt"
 done
done
