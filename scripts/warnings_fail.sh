#!/usr/bin/env bash
# Compiler launcher that makes every warning an error without changing the
# compile: the command is the normal build's, so the compiler cache answers it
# with the normal build's entry (and its messages), and a warning in them
# fails the step.
set -uo pipefail
messages=$(mktemp)
trap 'rm -f "$messages"' EXIT
if command -v ccache >/dev/null 2>&1; then
  ccache "$@" 2>"$messages"
else
  "$@" 2>"$messages"
fi
status=$?
cat "$messages" >&2
if [ "$status" -eq 0 ] && grep -q "warning:" "$messages"; then
  echo "warnings_fail.sh: a warning is an error here" >&2
  exit 1
fi
exit "$status"
