# Shared by scripts/run and scripts/test: installs what is missing, then configures and builds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libsqlite3-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libicu-dev
  libbrotli-dev libisal-dev libfmt-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  bubblewrap xdg-dbus-proxy
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  nodejs npm fonts-noto-core fonts-noto-cjk
  zip unzip python3
)
TEST_PACKAGES=(
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools webkit2gtk-driver x11-utils
  desktop-file-utils appstream clang-format-16 clang-tidy-16
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local missing=()
  for p in "$@"; do
    # nodejs and npm may come from outside Debian's archive; the commands are what matter.
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

install_page_dependencies() {
  if [ -f "$ROOT/ui/package-lock.json" ]; then
    local stamp="$ROOT/ui/node_modules/.quarn-lock-stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$ROOT/ui/package-lock.json" "$stamp"; then
      (cd "$ROOT/ui" && npm ci --no-audit --no-fund --loglevel=error)
      cp "$ROOT/ui/package-lock.json" "$stamp"
    fi
  fi
}

build_preset() {
  local preset="$1"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
}

# The Debian package of the release build: it names what the program needs, installs, its
# program runs from where it was installed, and it is removed again.
check_debian_package() {
  local dir="$ROOT/build-release" work status=0
  rm -f "$dir"/quarn_*.deb
  (cd "$dir" && cpack -G DEB >/dev/null)
  local deb
  deb="$(cd "$dir" && ls quarn_*.deb)"
  local depends version
  depends="$(dpkg-deb -f "$dir/$deb" Depends)"
  version="$(dpkg-deb -f "$dir/$deb" Version)"
  for needed in libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4 libsqlite3-0 libisal2 bubblewrap \
      xdg-dbus-proxy; do
    case ", $depends," in
      *", $needed,"* | *", $needed ("*) ;;
      *) echo "The package does not depend on $needed: $depends"; status=1 ;;
    esac
  done
  (cd "$dir" && as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "./$deb" >/dev/null)
  work="$(mktemp -d)"
  printf '#!/bin/sh\n' >"$work/RirarEvovorozi"
  chmod +x "$work/RirarEvovorozi"
  local said
  said="$(/usr/bin/quarn --version)" || status=1
  [ "$said" = "quarn $version" ] || { echo "quarn --version said: $said"; status=1; }
  said="$(RIRAR_EVOVOROZI_BIN="$work/RirarEvovorozi" /usr/bin/quarn --selftest-locator)" || status=1
  [ "$said" = "SELFTEST_LOCATOR_OK: $work/RirarEvovorozi" ] ||
    { echo "quarn --selftest-locator said: $said"; status=1; }
  desktop-file-validate /usr/share/applications/ex.quarn.desktop.desktop || status=1
  [ -f /usr/share/icons/hicolor/256x256/apps/ex.quarn.desktop.png ] &&
    [ -f /usr/share/metainfo/ex.quarn.desktop.metainfo.xml ] ||
    { echo "The package's icons or metainfo are not installed"; status=1; }
  rm -rf "$work"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq quarn >/dev/null
  if [ -e /usr/bin/quarn ]; then echo "Removing the package left /usr/bin/quarn"; status=1; fi
  [ "$status" -eq 0 ] && echo "The Debian package installs, runs and is removed again."
  return "$status"
}
