# Shared by run.sh and test.sh: installs what is missing and builds.
set -euo pipefail

VELTO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VELTO_PACKAGES=(
  build-essential cmake ninja-build pkg-config openssl
  qt6-base-dev qt6-svg-dev qt6-httpserver-dev qcoro-qt6-dev nlohmann-json3-dev qtkeychain-qt6-dev libssl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  shadowsocks-libev xvfb xauth fonts-noto-cjk fonts-noto-color-emoji fonts-material-design-icons-iconfont
  gnome-keyring dbus dbus-x11 clang
  at-spi2-core python3-pyatspi python3-gi gir1.2-atspi-2.0 libxtst6 curl
)

velto_install_missing() {
  local missing=()
  for p in "${VELTO_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing missing packages: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# velto_build BUILD_DIR [extra cmake args...] [-- targets...]
# Without targets it builds everything (tests and benchmarks included).
velto_build() {
  local dir=$1; shift
  local args=() targets=()
  while [ $# -gt 0 ]; do
    if [ "$1" = "--" ]; then shift; targets=("$@"); break; fi
    args+=("$1"); shift
  done
  # A compiler cache, where the machine has one, makes rebuilds of other checkouts cheap.
  if command -v ccache >/dev/null 2>&1; then
    args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$VELTO_ROOT" -B "$dir" -G Ninja "${args[@]}" >/dev/null
  if [ ${#targets[@]} -eq 0 ]; then
    cmake --build "$dir" --parallel "$(nproc)"
  else
    cmake --build "$dir" --parallel "$(nproc)" --target "${targets[@]}"
  fi
}
