#!/usr/bin/env bash
# Creates a keyring, then starts a Secret Service of its own on it without unlocking it, and runs
# the locked-keyring test there. Everything lives in a temporary folder, the D-Bus sessions too.
set -euo pipefail
tests="$1"
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed"; exit 77; }
done
session="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/keyring-session"
T="$(mktemp -d /tmp/quarn-locked-XXXXXX)"
trap 'rm -rf "$T"' EXIT
export HOME="$T/home" XDG_DATA_HOME="$T/data" XDG_CONFIG_HOME="$T/config"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"

# A runtime folder per session: the second daemon must not reach the first one's control socket.
in_session() {
  export XDG_RUNTIME_DIR="$T/run-$1"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  "$session" "$T/bus-$1.log" "$@" || { cat "$T/bus-$1.log"; return 1; }
}

in_session unlocked true
[ -f "$XDG_DATA_HOME/keyrings/login.keyring" ] || { echo "no keyring was created"; exit 1; }
QUARN_LOCKED_KEYRING=1 in_session locked "$tests" --gtest_filter="LockedKeyring.*"
# No session bus at all: nothing listens at the address.
DBUS_SESSION_BUS_ADDRESS="unix:path=$T/no-bus" QUARN_NO_KEYRING=1 "$tests" --gtest_filter="NoKeyring.*"
