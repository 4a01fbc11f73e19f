#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks what `ostrelctl --generate-reference` made: every manual page formats without a warning,
# every command has its page, and the bash completion answers a table of command lines.
# Argument: the folder it wrote.
set -euo pipefail
dir=$1
status=0
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _ostrelctl
    echo "${COMPREPLY[*]}"' _ "$dir/bash-completion/ostrelctl" "$@"
}

for page in "$dir"/man1/*.1; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || { echo "$page: $warnings"; status=1; }
done
for command in $(complete_words ostrelctl ""); do
  [[ $command == help || -f $dir/man1/ostrelctl-$command.1 ]] || { echo "no page for the command $command"; status=1; }
done

files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
touch "$files/list.plist" "$files/other.txt"
# command line (the last word is completed) | expected reply
while IFS='|' read -r line expected; do
  read -r -a words <<<"$line"
  [[ $line == *' ' ]] && words+=("")
  got=$(complete_words "${words[@]}")
  [[ $got == "$expected" ]] || { echo "completing '$line': got '$got', expected '$expected'"; status=1; }
done <<CASES
ostrelctl us|user
ostrelctl user |list show check-password add delete rename set passwd admin
ostrelctl --root /tmp user sh|show
ostrelctl group create --no|--non-unique --no-ask-password
ostrelctl group list --json = s|short
ostrelctl group list --json = |pretty short off
ostrelctl du --threads 2 $files/l|$files/list.plist
ostrelctl --root $files/o|
ostrelctl group show |
ostrelctl hostconfig set --auth-user |
ostrelctl sharing |list enable disable pid printers screen web
ostrelctl sharing printers |show on off
CASES
exit "$status"
