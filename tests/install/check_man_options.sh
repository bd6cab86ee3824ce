#!/bin/sh
# Every long option a program's --help shows must be described in its man
# page, so the two cannot drift apart.
# Usage: check_man_options.sh PROGRAM PAGE [WORDS...]: the --help of
# "PROGRAM WORDS..." (a subcommand's).
set -eu
program=$1
page=$2
shift 2
# The page writes a dash as \- ; read it as plain text.
text=$(sed 's/\\-/-/g' "$page")
options=$("$program" "$@" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
[ -n "$options" ] || { echo "no options in $program --help" >&2; exit 1; }
missing=0
for opt in $options; do
    # The whole option: --no-timestamps-cmd does not count for --no-timestamps.
    printf '%s\n' "$text" | grep -qE -- "$opt([^a-z0-9-]|\$)" || { echo "$page does not describe $opt" >&2; missing=1; }
done
exit $missing
