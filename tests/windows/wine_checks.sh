#!/usr/bin/env bash
# wine_checks.sh CHECK [ARGUMENT]
#
# One check, under Wine, of what Windows players meet and Linux never shows,
# on the Windows build and release that scripts/windows-release made: CTest
# runs each (tests/windows.cmake, the tests wine.*), one at a time, in the Wine
# session that `scripts/windows-release --test` opens for the whole run (its
# prefix, its virtual screen, WINEPATH to the libraries' cache). Status 0 when
# the check passes. From the environment:
#   WINE_CHECKS_DIR     the release's folder (build/windows: release/ holds the
#                       demo release, dist/ the ZIPs and installers, native/
#                       the host tools); pictures of the programs go there
#   WINE_CHECKS_BUILD   the cross build
#   WINE_CHECKS_VERSION the programs' version
#   WINE_CHECKS_LOCALES French and English locales for Wine (LOCPATH)
set -uo pipefail

if (($# < 1)); then
  echo "usage: $0 CHECK [ARGUMENT]" >&2
  exit 2
fi
for v in WINE_CHECKS_DIR WINE_CHECKS_BUILD WINE_CHECKS_VERSION WINE_CHECKS_LOCALES WINEPREFIX DISPLAY; do
  [[ -n ${!v:-} ]] || { echo "$0: $v is not set: run by scripts/windows-release --test" >&2; exit 1; }
done
out="$WINE_CHECKS_DIR"
build="$WINE_CHECKS_BUILD"
version="$WINE_CHECKS_VERSION"
locales="$WINE_CHECKS_LOCALES"
release="$out/release"
dist="$out/dist"
native="$out/native"
# each check chooses its Qt platform
unset QT_QPA_PLATFORM

# Wine paths: / is drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# ends this prefix's session, and waits until every process of it has ended
end_session() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}
# waits until every process of this prefix's session has ended by itself
wait_session() { wineserver -w 2>/dev/null || true; }

bench="$build/bench/engine-bench.exe"
testexe() { # testexe NAME: where the build put the test program NAME
  local f
  for f in "$build/tests/$1.exe" "$build/$1.exe"; do [[ -f $f ]] && { echo "$f"; return 0; }; done
  echo "$build/tests/$1.exe"
}
samplename() { sed -n "$1p" "$2" | cut -d' ' -f3-; }  # samplename LINE MD5FILE
# Wine's console text ends its lines with CR LF
crlf() { sed -i 's/\r$//' "$1"; }
leftover() { [[ -n "$(find "$1" -name '.*.patching-*')" ]]; }  # a temporary output file in FOLDER

# --- the start checks: both programs from their ZIPs and their installers -----
# the id of PROGRAM's visible window, once it shows (within two minutes)
wait_window() {
  local wid _
  for _ in $(seq 240); do
    wid="$(xdotool search --onlyvisible --class "^$1\.exe\$" 2>/dev/null | head -n 1)" || true
    [[ -n $wid ]] && { echo "$wid"; return 0; }
    sleep 0.5
  done
  return 1
}
# start_program PROGRAM EXE SIZE [SHOT]: starts EXE, waits for its window of
# SIZE, takes its picture, then ends the session
start_program() {
  local program="$1" exe="$2" size="$3" shot="${4:-}" wid geometry status=0
  (cd / && wine "$exe" >/dev/null 2>&1 &)
  if ! wid="$(wait_window "$program")"; then
    echo "$program: no window appeared ($exe)" >&2
    status=1
  else
    sleep 2  # laid out and painted
    geometry="$(xdotool getwindowgeometry "$wid" | sed -n 's/^ *Geometry: //p')"
    [[ $geometry == "$size" ]] || { echo "$program: window $geometry, expected $size" >&2; status=1; }
    if [[ -n $shot ]]; then import -window "$wid" "$shot" || status=1; fi
  fi
  end_session
  return $status
}
start_checks() {
  local program size work installed status=0
  for program in file-patcher builtin-patcher; do
    size=420x550
    [[ $program == builtin-patcher ]] && size=400x480
    work="$(mktemp -d)"
    mkdir -p "$work/Jeux été"
    (cd "$work/Jeux été" && unzip -q "$dist/$program-$version-windows-x86_64.zip")
    start_program "$program" "$work/Jeux été/$program-$version-windows-x86_64/$program.exe" "$size" \
      "$out/$program-wine.png" || status=1

    # the installer, silently, for the current user; the program starts; the
    # uninstaller removes everything
    # Wine names the Windows user after the Unix one.
    installed="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Programs/$program"
    wine "$dist/$program-$version-windows-x86_64-setup.exe" /S /CurrentUser >/dev/null 2>&1 || true
    wait_session
    if [[ ! -f $installed/$program.exe ]]; then
      echo "$program: the installer put nothing in $installed" >&2
      status=1
    else
      start_program "$program" "$installed/$program.exe" "$size" || status=1
      wine "$installed/uninstall.exe" /S /CurrentUser >/dev/null 2>&1 || true
      # the uninstaller finishes from a copy of itself, in the same session
      wait_session
      [[ ! -e $installed ]] || { echo "$program: left behind: $(find "$installed")" >&2; status=1; }
    fi
    rm -rf "$work"
  done
  return $status
}

# engine-bench.exe patches every demo sample from and to folders with accents
# and non-Latin names.
bench_samples() {
  local work fp bp in outf outb
  work="$(mktemp -d)"
  in="$work/Téléchargements/Jeu été (FR)"
  outf="$work/Sortie 出力/file-patcher"
  outb="$work/Sortie 出力/builtin-patcher"
  mkdir -p "$in" "$outf" "$outb"
  cp -r "$release/samples/file-patcher" "$in/fp"
  cp -r "$release/samples/builtin-patcher" "$in/bp"
  cp -r "$release/builtin-patcher/patches" "$in/patches ゲーム"
  fp="$in/fp" bp="$in/bp"
  wine "$bench" apply game "$(winpath "$fp/jeu-de-base.cia")" --qmpatch "$(winpath "$fp/demo.qmpatch")" \
    "$(winpath "$outf")" "$(samplename 1 "$fp/patched.md5")" 2>/dev/null &&
    (cd "$outf" && md5sum --quiet -c "$fp/patched.md5") &&
    wine "$bench" apply game "$(winpath "$bp/jeu-de-base.cia")" --pieces "$(winpath "$in/patches ゲーム")" \
      "$(winpath "$outb")" "$(samplename 1 "$bp/patched.md5")" 2>/dev/null &&
    wine "$bench" apply dlc "$(winpath "$bp/dlc.cia")" --pieces "$(winpath "$in/patches ゲーム")" \
      "$(winpath "$outb")" "$(samplename 2 "$bp/patched.md5")" 2>/dev/null &&
    (cd "$outb" && md5sum --quiet -c "$bp/patched.md5") &&
    [[ -z "$(find "$work" -name '.*.??????')" ]]
  local status=$?
  rm -rf "$work"
  return $status
}

# patch-maker.exe from its unzipped folder cuts the demo's pieces out of a
# translated dump again (the delta it makes is checked by patch-maker itself).
patchmaker_pieces() {
  local work bp="$release/samples/builtin-patcher" patches="$release/builtin-patcher/patches" maker
  work="$(mktemp -d)"
  mkdir -p "$work/Outils été" "$work/Dumps 出力"
  (cd "$work/Outils été" && unzip -q "$dist/patch-maker-$version-windows-x86_64.zip")
  maker="$work/Outils été/patch-maker-$version-windows-x86_64/patch-maker.exe"
  "$native/bench/engine-bench" apply game "$bp/jeu-de-base.cia" --pieces "$patches" "$work/Dumps 出力" traduit.cia \
    2>/dev/null &&
    (cd / && wine "$maker" pieces game "$(winpath "$bp/jeu-de-base.cia")" "$(winpath "$work/Dumps 出力/traduit.cia")" \
      "$(winpath "$work/Dumps 出力/pièces")" >"$work/made.txt") &&
    grep -q "^game romfs-md5 " "$work/made.txt" &&
    cmp -s "$patches/head.bin" "$work/Dumps 出力/pièces/head.bin" &&
    cmp -s "$patches/foot.bin" "$work/Dumps 出力/pièces/foot.bin"
  local status=$?
  rm -rf "$work"
  return $status
}

# --- what Windows players meet and Linux never shows ---------------------------
# held_output SECONDS: the earlier output is held open by another program,
# shared for reading only (as a virus scanner or a file preview holds it),
# for SECONDS, when the new one is renamed onto it. Within the engine's
# patience the rename waits and then replaces it; beyond, the apply fails as a
# folder that cannot be written (readonlyerror), and the earlier output and
# the folder stay as they were.
held_output() {
  local hold="$1" work fp="$release/samples/file-patcher" name pid rc=0 status=0
  work="$(mktemp -d)"
  mkdir -p "$work/Sortie été"
  name="$(samplename 1 "$fp/patched.md5")"
  printf 'copie précédente' >"$work/Sortie été/$name"
  # the apply holds once the output is read back, just before its rename; the
  # other program opens the earlier output then
  wine "$bench" apply game "$(winpath "$fp/jeu-de-base.cia")" --qmpatch "$(winpath "$fp/demo.qmpatch")" \
    "$(winpath "$work/Sortie été")" "$name" --pause-at verify:1 "$(winpath "$work/paused")" 2>"$work/err" &
  pid=$!
  for _ in $(seq 600); do [[ -e $work/paused ]] && break; sleep 0.1; done
  (cd / && wine "$(testexe hold_open)" "$(winpath "$work/Sortie été/$name")" "$hold" \
    "$(winpath "$work/held")" >/dev/null 2>&1 &)
  for _ in $(seq 600); do [[ -e $work/held ]] && break; sleep 0.1; done
  if [[ ! -e $work/paused || ! -e $work/held ]]; then
    echo "the apply did not reach its end, or hold_open never held the output" >&2
    status=1
  fi
  rm -f "$work/paused"
  wait "$pid" || rc=$?
  crlf "$work/err"
  rm -f "$work/held"  # the holder lets go now, if it still holds
  end_session
  if ((hold < 5)); then
    ((rc == 0)) || { echo "the apply failed: $(grep '^engine-bench:' "$work/err")" >&2; status=1; }
    (cd "$work/Sortie été" && md5sum --quiet -c <(sed -n 1p "$fp/patched.md5")) || status=1
  else
    ((rc == 1)) || { echo "the apply gave status $rc, expected 1" >&2; status=1; }
    grep -q '^fault    readonly$' "$work/err" || { echo "not a readonly fault: $(cat "$work/err")" >&2; status=1; }
    [[ "$(cat "$work/Sortie été/$name")" == 'copie précédente' ]] || { echo "the earlier output changed" >&2; status=1; }
  fi
  [[ "$(ls -A "$work/Sortie été")" == "$name" ]] || { echo "the folder holds: $(ls -A "$work/Sortie été")" >&2; status=1; }
  rm -rf "$work"
  return $status
}

# The dump, the patch file and the output folder at paths of more than 260
# characters (the engine gives them to the system with the \\?\ prefix).
long_paths() {
  local work fp="$release/samples/file-patcher" deep name segment status=0 p
  work="$(mktemp -d)"
  segment="Dossier au nom vraiment très long pour les jeux $(printf '%060d' 0)"
  deep="$work/$segment/$segment/$segment/$segment"
  mkdir -p "$deep/Entrée" "$deep/Sortie 出力"
  cp "$fp/jeu-de-base.cia" "$fp/demo.qmpatch" "$deep/Entrée/"
  name="$(samplename 1 "$fp/patched.md5")"
  for p in "$deep/Entrée/jeu-de-base.cia" "$deep/Entrée/demo.qmpatch" "$deep/Sortie 出力"; do
    p="$(winpath "$p")"
    ((${#p} > 260)) || { echo "not a long path (${#p}): $p" >&2; status=1; }
  done
  wine "$bench" apply game "$(winpath "$deep/Entrée/jeu-de-base.cia")" \
    --qmpatch "$(winpath "$deep/Entrée/demo.qmpatch")" "$(winpath "$deep/Sortie 出力")" "$name" 2>"$work/err" &&
    (cd "$deep/Sortie 出力" && md5sum --quiet -c <(sed -n 1p "$fp/patched.md5")) &&
    ! leftover "$deep" || { echo "$(grep '^engine-bench:' "$work/err")" >&2; status=1; }
  rm -rf "$work"
  return $status
}

# A 16 MiB dump and a scattered delta (reads all over the dump), made by the
# host's makedelta and makecia; the new RomFS makedelta wrote is the expected
# one.
scattered="$out/scattered"
make_scattered() {
  [[ -f $scattered/made ]] && return 0
  rm -rf "$scattered"
  mkdir -p "$scattered/pieces"
  "$native/bench/makedelta" 16 "$scattered/old.romfs" "$scattered/new.romfs" "$scattered/pieces/gameromfs.bsdiff" \
    7 scattered 2>/dev/null || return 1
  "$native/bench/makecia" "$scattered/old.romfs" "$scattered/game.cia" || return 1
  head -c $(((1 << 20) + 1234)) /dev/urandom >"$scattered/pieces/head.bin"
  head -c $(((1 << 19) + 77)) /dev/urandom >"$scattered/pieces/foot.bin"
  cat "$scattered/pieces/head.bin" "$scattered/new.romfs" "$scattered/pieces/foot.bin" | md5sum | cut -d' ' -f1 \
    >"$scattered/expected.md5" || return 1
  touch "$scattered/made"
}
scattered_mapped() {
  local work status=0
  make_scattered || return 1
  work="$(mktemp -d)"
  mkdir -p "$work/out"
  wine "$bench" apply game "$(winpath "$scattered/game.cia")" --pieces "$(winpath "$scattered/pieces")" \
    "$(winpath "$work/out")" sortie.cia 2>"$work/err" || { grep '^engine-bench:' "$work/err" >&2; status=1; }
  crlf "$work/err"
  grep -q '^dump .*(mapped)$' "$work/err" || { echo "the dump was not mapped: $(grep '^dump' "$work/err")" >&2; status=1; }
  [[ "$(md5sum <"$work/out/sortie.cia" | cut -d' ' -f1)" == "$(cat "$scattered/expected.md5")" ]] ||
    { echo "the output differs" >&2; status=1; }
  rm -rf "$work"
  return $status
}

# The dump cut to a quarter of its size (from outside Wine, as another machine
# cuts a file on a network share) while the apply has it mapped: an engine
# error, no crash, nothing left in the output folder.
shrinking_dump() {
  local work pid rc=0 status=0
  make_scattered || return 1
  work="$(mktemp -d)"
  mkdir -p "$work/out"
  cp "$scattered/game.cia" "$work/game.cia"
  wine "$bench" apply game "$(winpath "$work/game.cia")" --pieces "$(winpath "$scattered/pieces")" \
    "$(winpath "$work/out")" sortie.cia --pause-at apply:0.3 "$(winpath "$work/paused")" 2>"$work/err" &
  pid=$!
  for _ in $(seq 1200); do [[ -e $work/paused ]] && break; sleep 0.1; done
  if [[ -e $work/paused ]]; then
    truncate -s $(($(stat -c %s "$work/game.cia") / 4)) "$work/game.cia"
    rm -f "$work/paused"
  else
    echo "the apply never reached 30 %" >&2
    status=1
  fi
  wait "$pid" || rc=$?
  crlf "$work/err"
  ((rc == 1)) || { echo "status $rc, expected 1 (an engine error)" >&2; status=1; }
  grep -q '^engine-bench: cia: the dump changed while it was read$' "$work/err" ||
    { echo "not the engine's error: $(head -c 2000 "$work/err")" >&2; status=1; }
  [[ -z "$(ls -A "$work/out")" ]] || { echo "left in the output folder: $(ls -A "$work/out")" >&2; status=1; }
  rm -rf "$work"
  return $status
}


# The console's own hashes: the demo's dumps and the patched outputs hold
# them; a damaged dump is told apart; a patch whose output fails them is
# refused (brokenpatcherror), nothing written.
integrity_samples() {
  local work fp="$release/samples/file-patcher" bp="$release/samples/builtin-patcher" f size status=0 verdict
  work="$(mktemp -d)"
  mkdir -p "$work/out"
  inspect() { wine "$bench" inspect "$1" "$(winpath "$2")" 2>/dev/null | tr -d '\r' | sed -n 's/^verdict //p'; }
  for f in "$fp/jeu-de-base.cia" "$bp/jeu-de-base.cia"; do
    verdict="$(inspect game "$f")"
    [[ $verdict == other-version ]] || { echo "$f: $verdict, expected other-version" >&2; status=1; }
  done
  for f in "$fp/dlc.cia" "$bp/dlc.cia"; do
    verdict="$(inspect dlc "$f")"
    [[ $verdict == other-version ]] || { echo "$f: $verdict, expected other-version" >&2; status=1; }
  done
  wine "$bench" apply game "$(winpath "$bp/jeu-de-base.cia")" --pieces "$(winpath "$release/builtin-patcher/patches")" \
    "$(winpath "$work/out")" jeu.cia 2>/dev/null || status=1
  verdict="$(inspect game "$work/out/jeu.cia")"
  [[ $verdict == other-version ]] || { echo "the patched output: $verdict, expected other-version" >&2; status=1; }
  cp "$bp/jeu-de-base.cia" "$work/abîmé.cia"
  size=$(stat -c %s "$work/abîmé.cia")
  printf '\x5a' | dd of="$work/abîmé.cia" bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null
  verdict="$(inspect game "$work/abîmé.cia")"
  [[ $verdict == damaged ]] || { echo "a damaged dump: $verdict, expected damaged" >&2; status=1; }
  rm -rf "$work"
  return $status
}

broken_patch() {
  local work bp="$release/samples/builtin-patcher" size rc=0 status=0
  work="$(mktemp -d)"
  mkdir -p "$work/out"
  cp -r "$release/builtin-patcher/patches" "$work/pièces"
  size=$(stat -c %s "$work/pièces/head.bin")
  # the last byte before the RomFS, inside content 0: its SHA-256 fails
  printf '\x5a' | dd of="$work/pièces/head.bin" bs=1 seek=$((size - 1)) conv=notrunc 2>/dev/null
  printf 'copie précédente' >"$work/out/jeu.cia"
  wine "$bench" apply game "$(winpath "$bp/jeu-de-base.cia")" --pieces "$(winpath "$work/pièces")" \
    "$(winpath "$work/out")" jeu.cia 2>"$work/err" || rc=$?
  crlf "$work/err"
  ((rc == 1)) || { echo "status $rc, expected 1" >&2; status=1; }
  grep -q '^fault    brokenpatch$' "$work/err" || { echo "not a broken patch: $(grep '^engine-bench:' "$work/err")" >&2; status=1; }
  [[ "$(ls -A "$work/out")" == jeu.cia && "$(cat "$work/out/jeu.cia")" == 'copie précédente' ]] ||
    { echo "the output folder changed: $(ls -A "$work/out")" >&2; status=1; }
  rm -rf "$work"
  return $status
}

# Qt's own texts (message boxes' buttons, the fields' menu) in French under a
# French and an English Windows; the file dialogs are the system's own.
qt_texts() { # qt_texts LOCALE
  local log status=0
  log="$(mktemp)"
  env LOCPATH="$locales" LANG="$1.UTF-8" QT_QPA_PLATFORM=windows wine "$(testexe frontend_windows)" \
    --gtest_brief=1 --gtest_filter=qt_texts.* >"$log" 2>&1 || { cat "$log" >&2; status=1; }
  crlf "$log"
  grep -q "^system locale: $1\$" "$log" || { echo "Wine's locale: $(grep '^system locale' "$log")" >&2; status=1; }
  rm -f "$log"
  end_session
  return $status
}



# The end of the session (WM_QUERYENDSESSION, WM_ENDSESSION) and taskkill
# without /F in the middle of an apply, with the windows platform.
frontend_windows() { # frontend_windows TEST
  local status=0
  QT_QPA_PLATFORM=windows wine "$(testexe frontend_windows)" --gtest_brief=1 --gtest_filter="$1" || status=1
  end_session
  return $status
}
session_end() { frontend_windows applying.session_end_cancels_the_work_before_the_system_ends_the_program; }
taskkill_apply() { frontend_windows applying.taskkill_without_force_cancels_the_work; }

# The layout walk once more with Windows' own platform plugin, whose font
# engine and style measure differently from the offscreen one.
layout_windows() {
  QT_QPA_PLATFORM=windows wine "$(testexe frontend_layout)" \
    --gtest_filter='layout_test.main_windows_and_popups_fit:layout_test.wider_fields_give_way_to_their_buttons'
}

check="$1"
shift
case "$check" in
  bench_samples | patchmaker_pieces | held_output | long_paths | scattered_mapped | shrinking_dump | session_end | \
    taskkill_apply | integrity_samples | broken_patch | qt_texts | start_checks | layout_windows)
    "$check" "$@"
    ;;
  *)
    echo "$0: no check $check" >&2
    exit 2
    ;;
esac
