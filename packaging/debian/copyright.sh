#!/usr/bin/env bash
# copyright.sh <package> <holder> <licence> <licence text> <contact> <source> [bundled]...
#
# Writes a package's machine-readable copyright file (DEP-5) on stdout: the
# project's own files under <licence> (its text, plain, from the file
# <licence text>), then each bundled file as "<pattern>|<Debian copyright
# file>|<licence name>|<comment>", its copyright and licence text taken from
# the Debian package it comes from (the "Files: *" paragraph's Copyright
# field, and the first License field of that name that carries a text). A
# copyright file "-" stands for the project's own files under another
# licence, whose text is in Debian's /usr/share/common-licenses/.
set -euo pipefail
if (($# < 6)); then
  echo "usage: $0 <package> <holder> <licence> <licence text> <contact> <source> [bundled]..." >&2
  exit 2
fi
package=$1 holder=$2 licence=$3 text=$4 contact=$5 source=$6
shift 6

# field <file> <first line of the paragraph, or empty for any> <field line or prefix>
field() {
  awk -v para="$2" -v want="$3" '
    BEGIN { RS = ""; FS = "\n" }
    para != "" && $1 != para { next }
    {
      for (i = 1; i <= NF; i++) {
        if (index($i, want) != 1) continue
        out = $i; n = 0
        for (j = i + 1; j <= NF && $j ~ /^[ \t]/; j++) { out = out "\n" $j; n++ }
        if (para != "" || n > 0) { print out; exit }
      }
    }' "$1" | sed 's/[ \t]*$//'
}

cat <<HEAD
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: $package
Upstream-Contact: $contact
Source: $source

Files: *
Copyright: $holder
License: $licence
Comment: The program, its manual page and, where the package has them, its
 resources: texts, pictures, sounds and patch data.
HEAD

licences=()
for entry in "$@"; do
  IFS='|' read -r pattern file name comment <<<"$entry"
  if [[ $file == - ]]; then
    copyright="Copyright: $holder"
  else
    [[ -f $file ]] || { echo "$0: $file is missing" >&2; exit 1; }
    copyright=$(field "$file" "Files: *" "Copyright:")
  fi
  [[ -n $copyright ]] || { echo "$0: no copyright in $file" >&2; exit 1; }
  printf '\nFiles: %s\n%s\nLicense: %s\nComment: %s\n' "$pattern" "$copyright" "$name" "$comment"
  licences+=("$file|$name")
done

printf '\nLicense: %s\n' "$licence"
sed -e 's/[ \t]*$//' -e 's/^$/./' -e 's/^/ /' "$text"

declare -A done=()
for entry in "${licences[@]}"; do
  IFS='|' read -r file name <<<"$entry"
  [[ -z ${done[$name]:-} ]] || continue
  done[$name]=1
  if [[ $file == - ]]; then
    body="License: $name
 On Debian systems, the complete text of this licence can be found in
 /usr/share/common-licenses/$name."
  else
    body=$(field "$file" "" "License: $name")
  fi
  [[ -n $body ]] || { echo "$0: no text of the licence $name in $file" >&2; exit 1; }
  printf '\n%s\n' "$body"
done
