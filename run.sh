#!/usr/bin/env bash
# Installs what is missing, builds, starts the local control-plane service and
# opens the application against it.
source "$(dirname "$0")/scripts/common.sh"
velto_install_missing
BUILD="$VELTO_ROOT/build"
velto_build "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DVELTO_BUILD_BENCH=OFF

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ -x "$BUILD/bin/velto_dev_service" ]; then
  "$BUILD/bin/velto_dev_service" &
  pids+=($!)
  sleep 1
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the application under a virtual display (Xvfb :99)."
  Xvfb :99 -screen 0 1280x900x24 >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=:99
  sleep 1
fi
"$BUILD/bin/velto_client" "$@"
