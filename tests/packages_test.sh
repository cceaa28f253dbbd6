#!/usr/bin/env bash
# packages_test.sh tgz|deb <build-dir> <cpack> <program>=<resource tree>...
#
# Makes the packages of <build-dir> with cpack in a temporary folder, checks
# what each program's package holds and starts the program from it, from a
# working directory of its own, under the offscreen Qt platform and SDL's
# dummy audio driver:
#   tgz  each archive holds bin/<program>, its resource tree in
#        share/<program>/, its desktop entry and icon, and nothing of the
#        other program; unpacked anywhere, the program starts and stays up;
#        with one resource removed from the package (and a complete tree in
#        the working directory) start-up fails naming the missing file;
#   deb  each package is named after its program, depends on Qt 6 Widgets
#        and SDL2_mixer, installs to /usr (checked by its file list, which
#        holds Qt's French texts and the font's licence), in section utils
#        with the program in /usr/bin, and its program starts from the
#        unpacked files; lintian reports no error and no warning on any
#        package and appstreamcli validates each AppStream file, when they
#        are installed (scripts/deps installs them).
# Either way each program's package holds its desktop entry (with French
# Name and Comment), its icon at 48, 64, 128 and 256 px, its AppStream
# metadata, its manual page, copyright file and changelog; patch-maker has a
# package of its own that holds the tool alone with its documents, and runs
# from the unpacked files (its usage: status 2).
set -uo pipefail

if (($# < 4)); then
  echo "usage: $0 tgz|deb <build-dir> <cpack> <program>=<resource tree>..." >&2
  exit 2
fi
kind=$1 build=$2 cpack=$3
shift 3
declare -A tree
for arg in "$@"; do tree[${arg%%=*}]=${arg#*=}; done
programs=("${!tree[@]}")

export QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# The program must still be running after this long: start-up has either
# failed or reached the event loop by then, even in a sanitizer build.
settle=4

# end <pid>: asks the program to end, then forces it after 10 s.
end() {
  local pid=$1 waited=0
  kill "$pid" 2>/dev/null
  while kill -0 "$pid" 2>/dev/null && ((waited < 100)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# runs_up <exe> <workdir> <what>: starts <exe> in <workdir>, expects it to be
# running after $settle seconds, then ends it.
runs_up() {
  local exe=$1 dir=$2 what=$3 log="$work/run.log" pid status
  (cd "$dir" && exec "$exe") >"$log" 2>&1 &
  pid=$!
  sleep "$settle"
  if kill -0 "$pid" 2>/dev/null; then
    end "$pid"
    pass "$what: running after ${settle}s"
  else
    wait "$pid"
    status=$?
    fail "$what: ended during start-up with status $status: $(cat "$log")"
  fi
}

# fails_naming <exe> <workdir> <text> <what>: expects <exe> to end on its own
# within 30 s with a non-zero status and <text> in its error report.
fails_naming() {
  local exe=$1 dir=$2 text=$3 what=$4 log="$work/fail.log" pid status waited=0
  (cd "$dir" && exec "$exe") >"$log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null && ((waited < 300)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    end "$pid"
    fail "$what: still running after 30 s"
    return
  fi
  wait "$pid"
  status=$?
  if ((status == 0)); then
    fail "$what: ended with status 0"
  elif ! grep -qF -- "$text" "$log"; then
    fail "$what: status $status, but the report does not name $text: $(cat "$log")"
  else
    pass "$what: status $status, report names $text"
  fi
}

# desktop_entry <file> <program>: the entry starts <program> by name, with its icon.
desktop_entry() {
  local file=$1 program=$2 line key
  if [[ ! -f $file ]]; then
    fail "$program: no desktop entry $file"
    return
  fi
  desktop-file-validate --no-hints "$file" >"$work/validate.log" 2>&1 ||
    fail "$program: desktop entry does not validate: $(cat "$work/validate.log")"
  for line in "Exec=$program" "Icon=$program" "Terminal=false" "Categories=Game;Utility;"; do
    grep -qxF -- "$line" "$file" || fail "$program: desktop entry lacks $line"
  done
  for key in Name Comment Name'\[fr\]' Comment'\[fr\]'; do
    grep -q "^$key=.." "$file" || fail "$program: desktop entry lacks ${key//\\/}"
  done
  pass "$program: desktop entry checked"
}

# pngsize <file>: "<width>x<height>" from the PNG's header, or nothing.
pngsize() {
  local head
  head=$(od -An -tx1 -N24 -v "$1" | tr -d ' \n')
  [[ $head == 89504e470d0a1a0a0000000d49484452* ]] || return 0
  echo "$((16#${head:32:8}))x$((16#${head:40:8}))"
}

# theme_icons <share-dir> <program>: the icon at each size desktops ask for,
# a picture of that size where the icon theme looks for it, and no other.
theme_icons() {
  local share=$1 program=$2 icons size found=()
  mapfile -t icons < <(cd "$share" && find icons pixmaps -name "$program.*" 2>/dev/null | sort)
  for size in 48 64 128 256; do
    local icon="icons/hicolor/${size}x${size}/apps/$program.png"
    found+=("$icon")
    if [[ ! -f $share/$icon ]]; then
      fail "$program: no $icon"
    elif [[ "$(pngsize "$share/$icon")" != "${size}x${size}" ]]; then
      fail "$program: $icon is a picture of $(pngsize "$share/$icon") pixels"
    fi
  done
  [[ "${icons[*]}" == "$(printf '%s\n' "${found[@]}" | sort | xargs)" ]] ||
    fail "$program: icons installed: ${icons[*]}"
  pass "$program: icons at 48, 64, 128 and 256 px"
}

# documents <root> <package>: the manual page, copyright file (DEP-5) and
# changelog, under <root>/share.
documents() {
  local root=$1 package=$2 file
  for file in "man/man1/$package.1.gz" "doc/$package/copyright" "doc/$package/changelog.Debian.gz"; do
    [[ -f $root/share/$file ]] || fail "$package: no share/$file"
  done
  head -1 "$root/share/doc/$package/copyright" |
    grep -qxF "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
    fail "$package: the copyright file is not in the machine-readable format"
  zcat "$root/share/doc/$package/changelog.Debian.gz" 2>/dev/null | head -1 | grep -q "^$package (" ||
    fail "$package: the changelog does not start with an entry for $package"
  if zcat "$root/share/man/man1/$package.1.gz" 2>/dev/null | grep -q '^\.TH'; then
    pass "$package: manual page, copyright file and changelog"
  else
    fail "$package: share/man/man1/$package.1.gz is no manual page"
  fi
}

# metainfo <share-dir> <program>: one AppStream file, launching the program's
# desktop entry, with a French name and summary; appstreamcli accepts it.
metainfo() {
  local share=$1 program=$2 files
  mapfile -t files < <(find "$share/metainfo" -name "*.metainfo.xml" 2>/dev/null)
  if ((${#files[@]} != 1)); then
    fail "$program: expected one AppStream file, found: ${files[*]}"
    return
  fi
  grep -qF "<launchable type=\"desktop-id\">$program.desktop</launchable>" "${files[0]}" ||
    fail "$program: the AppStream file does not launch $program.desktop"
  grep -q '<name xml:lang="fr">..' "${files[0]}" && grep -q '<summary xml:lang="fr">..' "${files[0]}" ||
    fail "$program: the AppStream file lacks a French name or summary"
  if command -v appstreamcli >/dev/null; then
    if appstreamcli validate --no-net "${files[0]}" >"$work/appstream.log" 2>&1; then
      pass "$program: appstreamcli validates ${files[0]##*/}"
    else
      fail "$program: appstreamcli validate: $(cat "$work/appstream.log")"
    fi
  else
    echo "note: appstreamcli is not installed, ${files[0]##*/} not validated"
  fi
}

# lintian_clean <deb>: no error and no warning (the rest is printed).
lintian_clean() {
  local deb=$1 status
  if ! command -v lintian >/dev/null; then
    echo "note: lintian is not installed, $(basename "$deb") not checked"
    return
  fi
  lintian --display-info --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1
  status=$?
  sed "s|^|lintian: |" "$work/lintian.log"
  if ((status != 0)) || grep -qE '^[EW]: ' "$work/lintian.log"; then
    fail "$(basename "$deb"): lintian reports errors or warnings (status $status)"
  else
    pass "$(basename "$deb"): lintian reports no error and no warning"
  fi
}

# make_packages <generator>: runs cpack into $work/out.
make_packages() {
  if ! "$cpack" -G "$1" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G $1" >&2
    exit 1
  fi
}

for tool in desktop-file-validate dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done

case "$kind" in
tgz)
  make_packages TGZ
  for program in "${programs[@]}"; do
    archives=("$work"/out/"$program"-*.tar.gz)
    if [[ ${#archives[@]} != 1 || ! -f ${archives[0]} ]]; then
      fail "$program: expected one archive, found: ${archives[*]}"
      continue
    fi
    echo "$program: $(basename "${archives[0]}"), $(stat -c %s "${archives[0]}") bytes"
    unpacked="$work/unpacked/$program"
    mkdir -p "$unpacked"
    tar -xzf "${archives[0]}" -C "$unpacked"
    roots=("$unpacked"/*)
    root=${roots[0]}  # the archive's one top folder
    ((${#roots[@]} == 1)) || fail "$program: archive has ${#roots[@]} top-level entries"

    exe="$root/bin/$program"
    [[ -x $exe ]] || { fail "$program: no bin/$program in the archive"; continue; }
    if diff -r "${tree[$program]}" "$root/share/$program" >"$work/diff.log"; then
      pass "$program: share/$program is the resource tree"
    else
      fail "$program: share/$program differs from ${tree[$program]}: $(head -5 "$work/diff.log")"
    fi
    for other in "${programs[@]}"; do
      [[ $other == "$program" ]] && continue
      if [[ -n "$(find "$root" -name "$other*")" ]]; then
        fail "$program: archive holds files of $other"
      fi
    done
    desktop_entry "$root/share/applications/$program.desktop" "$program"
    theme_icons "$root/share" "$program"
    metainfo "$root/share" "$program"
    documents "$root" "$program"

    # Unpacked anywhere, started from an unrelated folder.
    moved="$work/moved/$program"
    mkdir -p "$(dirname "$moved")"
    mv "$root" "$moved"
    elsewhere="$work/elsewhere/$program"
    mkdir -p "$elsewhere"
    runs_up "$moved/bin/$program" "$elsewhere" "$program from the archive"

    # A file missing from the package fails start-up even with a complete
    # tree in the working directory: the package's tree is the one read.
    cp -r "${tree[$program]}/." "$elsewhere/"
    case "$program" in
    file-patcher) missing=sound/main.wav ;;  # the last file start-up opens
    *) missing=UI/logo.png ;;
    esac
    rm "$moved/share/$program/$missing"
    fails_naming "$moved/bin/$program" "$elsewhere" "$moved/share/$program/$missing" \
      "$program without $missing"
  done
  ;;

deb)
  make_packages DEB
  for program in "${programs[@]}"; do
    debs=("$work"/out/"$program"_*.deb)
    if [[ ${#debs[@]} != 1 || ! -f ${debs[0]} ]]; then
      fail "$program: expected one .deb, found: ${debs[*]}"
      continue
    fi
    deb=${debs[0]}
    echo "$program: $(basename "$deb"), $(stat -c %s "$deb") bytes"
    [[ "$(dpkg-deb --field "$deb" Package)" == "$program" ]] ||
      fail "$program: package name is $(dpkg-deb --field "$deb" Package)"
    depends="$(dpkg-deb --field "$deb" Depends)"
    echo "$program: Depends: $depends"
    for library in libqt6widgets6 libsdl2-mixer-2.0-0; do
      grep -qE "(^|, )$library( |,|$)" <<<"$depends" || fail "$program: Depends does not name $library"
    done

    dpkg-deb --contents "$deb" | awk '{print $NF}' >"$work/contents"
    for path in ./usr/bin/$program ./usr/share/applications/$program.desktop \
                ./usr/share/$program/UI/icon.png ./usr/share/$program/translations/qtbase_fr.qm \
                ./usr/share/doc/$program/DejaVu-fonts-LICENSE; do
      grep -qxF -- "$path" "$work/contents" || fail "$program: the package lacks $path"
    done
    outside="$(grep -v -e '^\./usr/' -e '^\./$' -e '^\./usr/$' "$work/contents")"
    [[ -z $outside ]] || fail "$program: files outside /usr: $outside"
    # Debian puts a utility's command in /usr/bin, a game's in /usr/games
    [[ "$(dpkg-deb --field "$deb" Section)" == utils ]] ||
      fail "$program: section $(dpkg-deb --field "$deb" Section), not utils"
    lintian_clean "$deb"

    root="$work/deb/$program"
    mkdir -p "$root"
    dpkg-deb -x "$deb" "$root"
    if diff -r "${tree[$program]}" "$root/usr/share/$program" >"$work/diff.log"; then
      pass "$program: /usr/share/$program is the resource tree"
    else
      fail "$program: /usr/share/$program differs from ${tree[$program]}: $(head -5 "$work/diff.log")"
    fi
    desktop_entry "$root/usr/share/applications/$program.desktop" "$program"
    theme_icons "$root/usr/share" "$program"
    metainfo "$root/usr/share" "$program"
    documents "$root/usr" "$program"
    elsewhere="$work/elsewhere/$program"
    mkdir -p "$elsewhere"
    runs_up "$root/usr/bin/$program" "$elsewhere" "$program from the .deb's files"
  done
  ;;

*)
  echo "$0: unknown package kind $kind" >&2
  exit 2
  ;;
esac

# patch-maker: one package, the tool alone.
if [[ $kind == tgz ]]; then
  packages=("$work"/out/patch-maker-*.tar.gz)
else
  packages=("$work"/out/patch-maker_*.deb)
fi
if [[ ${#packages[@]} != 1 || ! -f ${packages[0]} ]]; then
  fail "patch-maker: expected one package, found: ${packages[*]}"
else
  root="$work/unpacked/patch-maker"
  mkdir -p "$root"
  if [[ $kind == tgz ]]; then
    tar -xzf "${packages[0]}" -C "$root"
  else
    [[ "$(dpkg-deb --field "${packages[0]}" Package)" == patch-maker ]] || fail "patch-maker: wrong package name"
    grep -q libdivsufsort <<<"$(dpkg-deb --field "${packages[0]}" Depends)" ||
      fail "patch-maker: Depends does not name libdivsufsort"
    lintian_clean "${packages[0]}"
    dpkg-deb -x "${packages[0]}" "$root"
  fi
  mapfile -t tools < <(cd "$root" && find . -type f -path '*/bin/*')
  mapfile -t others < <(cd "$root" && find . -type f ! -path '*/bin/*' ! -path '*/share/doc/patch-maker/*' \
                        ! -path '*/share/man/man1/patch-maker.1.gz' ! -path '*/share/lintian/overrides/patch-maker')
  if [[ ${#tools[@]} != 1 || ${tools[0]} != */bin/patch-maker || ${#others[@]} != 0 ]]; then
    fail "patch-maker: the package holds ${tools[*]} ${others[*]}"
  else
    documents "$(dirname "$root/${tools[0]}")/.." patch-maker
    "$root/${tools[0]}" >/dev/null 2>"$work/maker.log"
    status=$?
    if [[ $status == 2 ]] && grep -q "usage :" "$work/maker.log"; then
      pass "patch-maker: ${tools[0]#./} runs from the package"
    else
      fail "patch-maker: status $status from the package: $(cat "$work/maker.log")"
    fi
  fi
fi

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all $kind package checks passed"
