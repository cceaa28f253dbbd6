#!/usr/bin/env bash
# release_test.sh <build-dir> <engine-bench>
#
# Writes the demo release twice with scripts/make-release and checks that it
# is complete, that both runs give the same bytes, and that the engine turns
# each sample dump, with the release's pieces or patch file, into the
# expected patched CIA.
set -euo pipefail
build="$1"
bench="$2"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }

"$root/scripts/make-release" "$build" "$work/a" 2>"$work/warnings"
"$root/scripts/make-release" "$build" "$work/b" 2>/dev/null
diff -r "$work/a" "$work/b" >/dev/null || fail "two runs of make-release differ"
rel="$work/a"

cues="main open explore0 explore1 explore2 explore3 close objection prendca applied credits"
expect=(
  file-patcher/UI/{msg.json,credits.txt,icon.png,logo.png,sad.png,happy.png,plumeau.png,discord.png,web.png}
  builtin-patcher/UI/{msg_cmn.txt,credits.txt,icon.png,logo.png,sadicon.png}
  builtin-patcher/patches/{gameromfs.bsdiff,head.bin,foot.bin,dlcromfs.bsdiff,dlchead.bin,dlcfoot.bin}
  samples/{file-patcher,builtin-patcher}/{jeu-de-base.cia,jeu-de-base.3ds,dlc.cia,patched.md5}
  samples/file-patcher/demo.qmpatch
  {file-patcher,builtin-patcher}/translations/qtbase_fr.qm
)
for cue in $cues; do expect+=(file-patcher/sound/$cue.wav builtin-patcher/sound/$cue.wav); done
for f in "${expect[@]}"; do
  [[ -s "$rel/$f" ]] || fail "$f is missing or empty"
done
for wav in "$rel"/file-patcher/sound/*.wav; do
  [[ "$(head -c 4 "$wav")" == RIFF && "$(od -An -tu2 -j34 -N2 "$wav" | tr -d ' ')" == 16 ]] ||
    fail "$wav is not 16-bit PCM WAV"
done

# The patch file passes the header test; both of its sections patch the
# file-patcher samples, the pieces folder the builtin-patcher samples.
"$bench" header "$rel/samples/file-patcher/demo.qmpatch" 2>/dev/null || fail "demo.qmpatch fails the header test"
fp="$rel/samples/file-patcher"
bp="$rel/samples/builtin-patcher"
name() { sed -n "$1p" "$2" | cut -d' ' -f3-; }
mkdir -p "$work/out-file" "$work/out-builtin" "$work/dlc"
"$bench" apply game "$fp/jeu-de-base.cia" --qmpatch "$fp/demo.qmpatch" "$work/out-file" "$(name 1 "$fp/patched.md5")" 2>/dev/null
(cd "$work/out-file" && md5sum --quiet -c "$fp/patched.md5") || fail "file-patcher's base game comes out wrong"
"$bench" apply dlc "$fp/dlc.cia" --qmpatch "$fp/demo.qmpatch" "$work/out-file" dlc.cia 2>/dev/null
"$build/tools/makesamples" file-patcher "$work/dlc" "$work/dlc" >"$work/digests"
[[ "$(md5sum <"$work/out-file/dlc.cia" | cut -d' ' -f1)" == "$(sed -n 's/^patched-dlc //p' "$work/digests")" ]] ||
  fail "file-patcher's DLC section comes out wrong"
for target in game dlc; do
  cia=jeu-de-base.cia line=1
  [[ $target == dlc ]] && cia=dlc.cia line=2
  "$bench" apply $target "$bp/$cia" --pieces "$rel/builtin-patcher/patches" "$work/out-builtin" \
    "$(name $line "$bp/patched.md5")" 2>/dev/null
done
(cd "$work/out-builtin" && md5sum --quiet -c "$bp/patched.md5") || fail "builtin-patcher's outputs come out wrong"

# The cartridge images hold the same game: the same RomFS digest, the same
# patched CIA; inspected in the DLC row, they are a base game.
for edition in file-patcher builtin-patcher; do
  s="$rel/samples/$edition"
  [[ "$("$bench" digest game "$s/jeu-de-base.3ds" 2>/dev/null)" == "$("$bench" digest game "$s/jeu-de-base.cia" 2>/dev/null)" ]] ||
    fail "$edition's jeu-de-base.3ds holds another RomFS than jeu-de-base.cia"
  [[ "$("$bench" inspect dlc "$s/jeu-de-base.3ds" 2>/dev/null | head -n 1)" == "verdict game" ]] ||
    fail "$edition's jeu-de-base.3ds is no base game to engine-bench inspect"
done
mkdir -p "$work/out-3ds"
"$bench" apply game "$fp/jeu-de-base.3ds" --qmpatch "$fp/demo.qmpatch" "$work/out-3ds" "$(name 1 "$fp/patched.md5")" 2>/dev/null
(cd "$work/out-3ds" && md5sum --quiet -c "$fp/patched.md5") || fail "file-patcher's base game from jeu-de-base.3ds comes out wrong"
rm -f "$work/out-3ds"/*
"$bench" apply game "$bp/jeu-de-base.3ds" --pieces "$rel/builtin-patcher/patches" "$work/out-3ds" \
  "$(name 1 "$bp/patched.md5")" 2>/dev/null
[[ "$(md5sum <"$work/out-3ds/$(name 1 "$bp/patched.md5")" | cut -d' ' -f1)" == "$(sed -n 1p "$bp/patched.md5" | cut -d' ' -f1)" ]] ||
  fail "builtin-patcher's base game from jeu-de-base.3ds comes out wrong"
echo "demo release complete and consistent"
