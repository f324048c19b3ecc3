# Shared by scripts/run and scripts/test: installs what is missing, then configures and builds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libsqlite3-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libicu-dev
  libbrotli-dev libfmt-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  bubblewrap xdg-dbus-proxy
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  nodejs npm fonts-noto-core
  zip unzip python3
)
TEST_PACKAGES=(
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools webkit2gtk-driver x11-utils
  desktop-file-utils appstream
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
