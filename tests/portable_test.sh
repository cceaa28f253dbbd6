#!/usr/bin/env bash
# portable_test.sh <samples-dir> <program>-<version>-linux-x86_64.tar.gz...
#
# Each portable program where nothing of it is installed: in a bare Debian 12
# root made by debootstrap (minbase, and only what a bare desktop has: the X
# client libraries, fontconfig with a font, the OpenGL (glvnd) and ALSA
# libraries;
# no Qt, no SDL), kept in PATCHER_BARE_ROOT (default
# ~/.cache/patcher-bare-root). Unpacked there, each program is started through
# its start script from another folder:
#   X11      on a virtual screen (Xvfb, 1024x768) under the openbox window
#            manager: its window has its size, and played with xdotool it
#            patches its demo samples (<samples-dir>/<program>, from
#            scripts/make-release) into the files of their patched.md5;
#   Wayland  on weston's headless back end: it starts on Qt's wayland
#            platform, stays up and makes a surface of its window's size.
# Skipped, with the reason, where debootstrap cannot run (not root, no
# debootstrap, no mirror in apt's configuration). Wayland is skipped where
# weston is missing. The programs run with SDL's dummy audio driver. With
# PORTABLE_TEST_SHOTS set, a picture of each main window on X11 goes into
# that folder (<name>-bare-root.png).
set -uo pipefail
shopt -s inherit_errexit

if (($# < 2)); then
  echo "usage: $0 <samples-dir> <tarball>..." >&2
  exit 2
fi
samples="$(cd "$1" && pwd)"
shift
skip() { echo "SKIP: $*"; exit 0; }
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

((EUID == 0)) || skip "a bare root needs root (debootstrap, chroot)"
for tool in debootstrap chroot unshare Xvfb openbox xdotool xprop; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/linux-release installs it)"
done

# --- the bare root --------------------------------------------------------------
# The mirror of the system's own Debian entries (apt's configuration).
mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk '/^URIs:/ {u = $2} /^Suites:/ {for (i = 2; i <= NF; i++) if ($i == "bookworm") s = 1}
         /^$/ {if (u && s) {print u; exit} u = ""; s = 0}
         END {if (u && s) print u}' "$f" | head -n 1
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    sed -nE 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+bookworm[[:space:]].*/\2/p' "$f"
  done
}
bare_packages=libx11-6,libx11-xcb1,libxcb1,libxext6,libxrender1,libfontconfig1,fonts-dejavu-core,libgl1,libopengl0,libegl1,libasound2
cache="${PATCHER_BARE_ROOT:-$HOME/.cache/patcher-bare-root}"
bare="$cache/bookworm"
if [[ ! -f $cache/bookworm.made || "$(cat "$cache/bookworm.made")" != "$bare_packages" ]]; then
  url="$(mirror | head -n 1)"
  [[ -n $url ]] || skip "no Debian 12 (bookworm) mirror in apt's configuration"
  echo "making the bare root in $bare (debootstrap from $url)"
  mkdir -p "$cache"
  rm -rf "$bare" "$bare.partial" "$cache/bookworm.made"
  if ! debootstrap --variant=minbase --include="$bare_packages" bookworm "$bare.partial" "$url" \
    >"$cache/debootstrap.log" 2>&1; then
    tail -n 5 "$cache/debootstrap.log"
    rm -rf "$bare.partial"
    skip "debootstrap cannot make a root here (log: $cache/debootstrap.log)"
  fi
  rm -rf "$bare.partial/var/cache/apt/archives/"*.deb
  mv "$bare.partial" "$bare"
  echo "$bare_packages" >"$cache/bookworm.made"
fi
unshare --mount true 2>/dev/null || skip "no mount namespace for the bare root's /proc"
for lib in libQt6Core.so.6 libSDL2-2.0.so.0 libcrypto.so.3; do
  [[ -z "$(find "$bare/usr/lib" -name "$lib")" ]] || fail "the bare root holds $lib: it is not bare"
done

# "${in_root[@]}" COMMAND...: COMMAND in the bare root, with its own /proc (and the
# Wayland socket's folder), in a mount namespace that ends with it.
work_in="/tmp/portable-test.$$"
work="$bare$work_in"
in_root=(unshare --mount --fork --kill-child -- bash -c '
    bare=$1 work_in=$2; shift 2
    mount -t proc proc "$bare/proc" || exit 125
    if [[ -n ${XDG_RUNTIME_DIR:-} ]]; then
      mkdir -p "$bare$work_in/run"
      mount --bind "$XDG_RUNTIME_DIR" "$bare$work_in/run" || exit 125
    fi
    exec chroot "$bare" /usr/bin/env -i PATH=/usr/bin:/bin HOME="$work_in/home" LANG=C.UTF-8 \
      SDL_AUDIODRIVER=dummy ${DISPLAY:+DISPLAY=$DISPLAY} ${QT_QPA_PLATFORM:+QT_QPA_PLATFORM=$QT_QPA_PLATFORM} \
      ${XDG_RUNTIME_DIR:+XDG_RUNTIME_DIR=$work_in/run} ${WAYLAND_DISPLAY:+WAYLAND_DISPLAY=$WAYLAND_DISPLAY} \
      ${WAYLAND_DEBUG:+WAYLAND_DEBUG=$WAYLAND_DEBUG} ${QT_WAYLAND_DISABLE_WINDOWDECORATION:+QT_WAYLAND_DISABLE_WINDOWDECORATION=1} \
      "$@"
  ' in_root "$bare" "$work_in")

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home"

# --- the virtual screen and its window manager ------------------------------------
displayfile="$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$displayfile" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s $displayfile ]] && break; sleep 0.1; done
[[ -s $displayfile ]] || { echo "FAIL: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$displayfile")"
HOME="$work/home" openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done

viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
# found <title regex>: viewable windows whose title matches
found() {
  local id
  for id in $(xdotool search --onlyvisible --name "$1" 2>/dev/null || true); do
    [[ "$(xdotool getwindowname "$id" 2>/dev/null)" =~ $1 ]] && viewable "$id" && echo "$id"
  done
  return 0
}
# window <title regex>: waits (30 s at most) for such a window, prints its id
window() {
  local id
  for _ in $(seq 300); do
    id="$(found "$1" | sort -n | tail -n 1)"
    [[ -n $id ]] && { sleep 0.4; echo "$id"; return 0; }
    kill -0 "$pid" 2>/dev/null || { echo "the program ended while waiting for \"$1\"" >&2; return 1; }
    sleep 0.1
  done
  echo "no window \"$1\" after 30 s" >&2
  return 1
}
gone() {
  for _ in $(seq 100); do
    [[ -z "$(found "$1")" ]] && return 0
    sleep 0.1
  done
  echo "window \"$1\" still open" >&2
  return 1
}
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; sleep 0.3; }
# choose <dialog title regex> <path in the root>: types the path into the
# program's file or folder dialog and confirms it
choose() {
  local dialog
  dialog="$(window "$1")" || return 1
  xdotool windowactivate --sync "$dialog" 2>/dev/null || true
  xdotool type --delay 2 "$2"
  xdotool key Return
  gone "$1" && sleep 0.5
}
# title <resource tree>: the main window's title, as a regular expression
title() {
  local t
  if [[ -f $1/UI/msg.json ]]; then
    t="$(sed -n 's/^ *"patchtitle": *"\([^"]*\)".*/\1/p' "$1/UI/msg.json")"
  else
    t="$(sed -n '/^#patchtitle$/{n;p;q}' "$1/UI/msg_cmn.txt")"
  fi
  echo "^$(sed 's/[][().*+?^$|\\]/\\&/g' <<<"$t")\$"
}
# the program's end: unshare passes on no SIGTERM, and SDL makes of it a
# quit event that a Qt program never reads
stop() { kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }

# play <program> <folder in the root>: every choice made, "Appliquer", the
# success pop-up; the outputs are checked against patched.md5
play() {
  local program=$1 folder=$2 main out_in="$work_in/out/$1" s="$work_in/samples/$1"
  local patchrow gamerow dlcrow outrow apply
  if [[ $program == file-patcher ]]; then
    patchrow=(340 280) gamerow=(340 345) outrow=(340 475) apply=(120 520)
  else
    gamerow=(338 278) dlcrow=(338 343) outrow=(338 408) apply=(108 458)
  fi
  main="$(window "$(title "$bare$folder/share/$program")")" || return 1
  if [[ $program == file-patcher ]]; then
    click "$main" "${patchrow[@]}"
    choose '^Sélectionnez le patch' "$s/demo.qmpatch" || return 1
  fi
  click "$main" "${gamerow[@]}"
  choose '^Sélectionnez la rom du jeu de base' "$s/jeu-de-base.cia" || return 1
  if [[ $program == builtin-patcher ]]; then
    click "$main" "${dlcrow[@]}"
    choose '^Sélectionnez la rom du DLC' "$s/dlc.cia" || return 1
  fi
  click "$main" "${outrow[@]}"
  choose '^Sélectionnez le dossier' "$out_in" || return 1
  [[ -z "$(found '^Erreur$')" ]] || { echo "a sample was refused" >&2; return 1; }
  click "$main" "${apply[@]}"
  window '^Patch réussi!$' >/dev/null || return 1
  (cd "$bare$out_in" && md5sum --quiet -c "$samples/$program/patched.md5")
}

for tarball in "$@"; do
  name="$(basename "$tarball" .tar.gz)"
  program="${name%%-[0-9]*}"
  size=420x550
  [[ $program == builtin-patcher ]] && size=400x480
  folder="$work_in/Jeux été/$name"
  mkdir -p "$work/Jeux été" "$work/out/$program" "$work/samples" "$work/elsewhere"
  tar -xzf "$tarball" -C "$work/Jeux été" || { fail "$name: cannot unpack $tarball"; continue; }
  cp -r "$samples/$program" "$work/samples/"

  # every library found, in the root, by every file of the folder
  missing="$("${in_root[@]}" bash -c 'for f in "$1"/bin/* "$1"/lib/* "$1"/plugins/*/*; do
      [[ $f == *qt.conf ]] || ldd "$f" | sed -n "s|^[[:space:]]*\(.*\) => not found|$f: \1|p"; done' _ "$folder")"
  [[ -z $missing ]] && pass "$name: every library found in the bare root" || fail "$name: not found: $missing"

  runtime="$work/run-$program"
  mkdir -p "$runtime"
  chmod 0700 "$runtime"

  # X11: the window's size, then the samples patched
  env XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=xcb "${in_root[@]}" sh -c 'cd "$1" && exec "$2"' _ "$work_in/elsewhere" \
    "$folder/$program" >"$work/$program-x11.log" 2>&1 &
  pid=$!
  if main="$(window "$(title "$work/Jeux été/$name/share/$program")")"; then
    geometry="$(xdotool getwindowgeometry "$main" | sed -n 's/^ *Geometry: //p')"
    [[ $geometry == "$size" ]] && pass "$name on X11: a window of $size" ||
      fail "$name on X11: a window of $geometry, expected $size"
    if [[ -n ${PORTABLE_TEST_SHOTS:-} ]]; then
      import -window "$main" "$PORTABLE_TEST_SHOTS/$name-bare-root.png" || fail "$name: no picture of its window"
    fi
    if play "$program" "$folder"; then
      pass "$name on X11: the demo samples patched"
    else
      fail "$name on X11: the samples were not patched: $(cat "$work/$program-x11.log")"
    fi
  else
    fail "$name on X11: no window: $(cat "$work/$program-x11.log")"
  fi
  stop

  # Wayland, on weston's headless back end
  if ! command -v weston >/dev/null; then
    echo "note: weston is missing, $name not tried on Wayland"
    continue
  fi
  XDG_RUNTIME_DIR="$runtime" weston --backend=headless-backend.so --socket=wayland-test --idle-time=0 \
    >"$work/weston.log" 2>&1 &
  weston_pid=$!
  pids+=("$weston_pid")
  for _ in $(seq 100); do [[ -S $runtime/wayland-test ]] && break; sleep 0.1; done
  if [[ ! -S $runtime/wayland-test ]]; then
    fail "weston did not start: $(cat "$work/weston.log")"
    continue
  fi
  env XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY=wayland-test QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=client \
    QT_WAYLAND_DISABLE_WINDOWDECORATION=1 DISPLAY="" \
    "${in_root[@]}" sh -c 'cd "$1" && exec "$2"' _ "$work_in/elsewhere" "$folder/$program" \
    >"$work/$program-wayland.log" 2>&1 &
  pid=$!
  surface=""
  for _ in $(seq 200); do
    surface="$(sed -nE 's/.*xdg_surface@[0-9]+\.set_window_geometry\(0, 0, ([0-9]+), ([0-9]+)\).*/\1x\2/p' \
      "$work/$program-wayland.log" | tail -n 1)"
    [[ -n $surface ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep 2
  if ! kill -0 "$pid" 2>/dev/null; then
    fail "$name on Wayland: ended during start-up: $(grep -v '^\[' "$work/$program-wayland.log" | head -n 20)"
  elif [[ $surface == "$size" ]]; then
    pass "$name on Wayland: running, a window of $size"
  else
    fail "$name on Wayland: window geometry '${surface}', expected $size"
  fi
  stop
  kill "$weston_pid" 2>/dev/null
  wait "$weston_pid" 2>/dev/null
done

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all portable checks passed"
