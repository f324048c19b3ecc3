#!/usr/bin/env bash
# Creates a keyring, then starts a Secret Service of its own on it without unlocking it, and runs
# the locked-keyring test there. Everything lives in a temporary folder, the D-Bus sessions too.
set -euo pipefail
tests="$1"
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed"; exit 77; }
done
T="$(mktemp -d /tmp/quarn-locked-XXXXXX)"
trap 'rm -rf "$T"' EXIT
export HOME="$T/home" XDG_DATA_HOME="$T/data" XDG_CONFIG_HOME="$T/config"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"

# Runs its arguments in a D-Bus session of its own, then stops the keyring daemon of that
# session, which would otherwise outlive it.
in_session() {
  export XDG_RUNTIME_DIR="$T/run-$1"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  shift
  dbus-run-session -- bash -c '
    "$@"; status=$?
    pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
      awk "/uint32/ {print \$2}")
    [ -n "$pid" ] && kill "$pid"
    exit "$status"
  ' session "$@" 2> >(grep -v "Failed to set fd limit" >&2)
}

in_session create bash -c \
  'printf quarn-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1'
[ -f "$XDG_DATA_HOME/keyrings/login.keyring" ] || { echo "no keyring was created"; exit 1; }
in_session locked bash -c '
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  QUARN_LOCKED_KEYRING=1 "$0" --gtest_filter="LockedKeyring.*"
' "$tests"
