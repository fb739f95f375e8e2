# Shared by scripts/run and scripts/test: install what the build needs, then build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QB_BUILD_DIR:-$ROOT/build}"

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-system-dev libsqlite3-dev libzstd-dev libzip-dev libtomlplusplus-dev
  nlohmann-json3-dev libsimdjson-dev libcctz-dev libfmt-dev libssl-dev libsodium-dev libcurl4-openssl-dev
  libsecret-1-dev libnotify-dev libgtk-3-dev libwebkit2gtk-4.1-dev tzdata
  wabt rustc libstd-rust-dev-wasm32
  gnome-keyring dbus-daemon libglib2.0-bin
  libbrotli-dev libasmjit-dev
  dbus-daemon python3-dbus python3-gi
  bubblewrap
  nodejs npm chromium xvfb xauth imagemagick tesseract-ocr locales
)

install_deps() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    # The machine's own Node.js (with its bundled npm) counts; Debian's npm would conflict with it.
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  # binaryen for the engine's differential test
  if [ ! -d "$ROOT/wasm/fuzz/node/node_modules" ] || [ "$ROOT/wasm/fuzz/node/package-lock.json" -nt "$ROOT/wasm/fuzz/node/node_modules/.package-lock.json" ]; then
    (cd "$ROOT/wasm/fuzz/node" && npm ci --no-audit --no-fund)
  fi
  if [ -f "$ROOT/ui/package-lock.json" ]; then
    if [ ! -d "$ROOT/ui/node_modules" ] || [ "$ROOT/ui/package-lock.json" -nt "$ROOT/ui/node_modules/.package-lock.json" ]; then
      (cd "$ROOT/ui" && npm ci --no-audit --no-fund)
    fi
  fi
}

build_ui() {
  if [ -f "$ROOT/ui/package.json" ]; then
    (cd "$ROOT/ui" && npm run build --silent)
  fi
}

build_core() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j "$(nproc)"
}

# A toolchain home whose rustc can build for wasm32-unknown-unknown (Debian's rustc has the target).
toolchain_home() {
  local home="$BUILD/toolchain"
  mkdir -p "$home/bin"
  ln -sf /usr/bin/rustc "$home/bin/rustc"
  echo "$home"
}
