#!/usr/bin/env bash
# accessibility_test.sh <makeassets> <source-dir> <program>...
#
# What a screen reader hears of each program's main window, read through the
# accessibility bus (AT-SPI) on a virtual X screen: every field named by its
# row's label, every "Parcourir" by its row and no two alike, the links seen
# as links, the pictures named. Each program runs from a demo resource tree
# (the demo texts, makeassets' pictures and cues). Needs xvfb-run,
# dbus-run-session, at-spi2-core and python3-pyatspi (scripts/deps).
set -euo pipefail
if (($# < 3)); then
  echo "usage: $0 <makeassets> <source-dir> <program>..." >&2
  exit 2
fi
makeassets="$1"
source="$2"
shift 2
for tool in xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null ||
  { echo "FAIL: python3-pyatspi is missing (scripts/deps installs it)" >&2; exit 1; }

# Under AddressSanitizer: libxkbcommon-x11 (Qt's keyboard set-up on X11)
# strndup()s atom names that are not NUL-terminated, which is allowed but
# trips strict_string_checks (as in xvfb_test.sh).
if [[ -n "${ASAN_OPTIONS:-}" ]]; then
  export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/check.py" <<'PY'
import sys, time, pyatspi

name = sys.argv[1]
app = None
deadline = time.time() + 30
while app is None and time.time() < deadline:
    for a in pyatspi.Registry.getDesktop(0):
        if a is not None and a.name == name:
            app = a
    time.sleep(0.2)
if app is None:
    sys.exit(f"FAIL {name}: not on the accessibility bus")

nodes = []
def walk(node):
    for child in node:
        if child is not None:
            nodes.append((child.getRoleName(), child.name))
            walk(child)
window = app[0]
walk(window)
problems = []
label = None
browse = []
links = 0
for role, text in nodes:
    if role == "label":
        label = text
    elif role == "text":
        if label is None or text != label.rstrip(":").strip():
            problems.append(f"field named {text!r} after the label {label!r}")
    elif role == "push button" and text.startswith("Parcourir"):
        if label is None or text != "Parcourir : " + label.rstrip(":").strip():
            problems.append(f"button named {text!r} in the row of {label!r}")
        browse.append(text)
    elif role == "link":
        links += 1
        if not text:
            problems.append("a link without a name")
    elif role == "image" and not text:
        problems.append("a picture without a name")
if len(browse) != len(set(browse)) or len(browse) < 3:
    problems.append(f"the Parcourir buttons: {browse}")
if links == 0:
    problems.append("no link")
for role, text in nodes:
    print(f"{name}: {role} | {text}")
if problems:
    sys.exit("FAIL " + name + ": " + "; ".join(problems))
PY

status=0
for program in "$@"; do
  edition="$(basename "$program")"
  tree="$work/$edition"
  mkdir -p "$tree/UI" "$tree/sound"
  cp "$source/resources/demo/common/UI/"* "$source/resources/demo/$edition/UI/"* "$tree/UI/"
  "$makeassets" "$edition" "$tree" >/dev/null
  # Tests run side by side: each search for a free display starts at a number
  # of its own, and a start that lost its display to another test is tried
  # again.
  for attempt in 1 2 3; do
    ok=1
    # shellcheck disable=SC2016
    xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1024x768x24" dbus-run-session -- bash -c '
      cd "$1"
      QT_QPA_PLATFORM=xcb SDL_AUDIODRIVER=dummy QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$2" &
      pid=$!
      status=0
      /usr/bin/python3 "$3" "$4" || status=$?
      kill "$pid" 2>/dev/null || true
      sleep 0.5
      kill -KILL "$pid" 2>/dev/null || true
      exit "$status"
    ' accessibility "$tree" "$program" "$work/check.py" "$edition" 2>"$work/$edition.log" || ok=0
    if ((ok)) || ! grep -q 'could not connect to display' "$work/$edition.log"; then
      break
    fi
    echo "$edition: the virtual screen was lost (try $attempt), starting again" >&2
  done
  if ((!ok)); then
    status=1
    grep -v '^dbus-daemon\|^SpiRegistry\|^QStandardPaths\|^ALSA' "$work/$edition.log" >&2 || true
  fi
done
exit "$status"
