#!/bin/sh
# Runs one command against a private, unlocked Secret Service: a fresh D-Bus
# session bus with gnome-keyring in a throw-away home, so the developer's own
# keyring is never touched.
#   tests/support/with_keyring.sh <test binary> [args...]
set -eu
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
    echo "with_keyring.sh: dbus-run-session or gnome-keyring-daemon missing; running without a keyring" >&2
    exec "$@"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -p "$home/run" && chmod 700 "$home/run"
status=0
HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
    dbus-run-session -- sh -c '
        printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
        "$@"' with_keyring "$@" || status=$?
exit $status
