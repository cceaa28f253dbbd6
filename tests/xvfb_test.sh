#!/usr/bin/env bash
# xvfb_test.sh <program> [arguments...]
#
# Runs a Qt test program on a virtual X screen (xvfb-run, 1024x768) under the
# openbox window manager, with Qt's xcb platform and SDL's dummy audio
# driver. The program's status is the script's.
set -euo pipefail
if (($# < 1)); then
  echo "usage: $0 <program> [arguments...]" >&2
  exit 2
fi
for tool in xvfb-run openbox xprop xdotool; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done

export QT_QPA_PLATFORM=xcb SDL_AUDIODRIVER=dummy
# Under AddressSanitizer: libxkbcommon-x11 (Qt's keyboard set-up on X11)
# strndup()s atom names that are not NUL-terminated, which is allowed but
# trips strict_string_checks; the other tests keep the strict checks.
if [[ -n "${ASAN_OPTIONS:-}" ]]; then
  export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
fi
# Tests run side by side: each starts its search for a free display at a
# number of its own, or two xvfb-runs can both take the same one.
# shellcheck disable=SC2016
exec xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1024x768x24" bash -c '
  home="$(mktemp -d)"
  HOME="$home" openbox --sm-disable >"$home/openbox.log" 2>&1 &
  wm=$!
  # the window manager is ready once it names itself on the root window
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.1
  done
  status=0
  "$@" || status=$?
  kill "$wm" 2>/dev/null || true
  wait "$wm" 2>/dev/null || true
  rm -rf "$home"
  exit "$status"
' xvfb_test "$@"
