#!/usr/bin/env bash
# Installs what is missing, builds, starts the local control-plane service and
# opens the application against it.
source "$(dirname "$0")/scripts/common.sh"
velto_install_missing
BUILD="$VELTO_ROOT/build"
# Only what the window needs: the host (which brings the application and
# logic libraries and the stand-in engine) and the local service; the tests
# and benchmarks wait for ./test.sh.
velto_build "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DVELTO_BUILD_BENCH=OFF -- velto_client velto_dev_service

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# The demo catalogue's live nodes are shadowsocks servers on loopback; its
# dead nodes (ports 18590-18599) are left without a server on purpose.
if command -v ss-server >/dev/null 2>&1; then
  for port in 18501 18502 18503 18504 18511 18512 18513 18514 18515 18516; do
    ss-server -s 127.0.0.1 -p "$port" -k velto-demo-ss-password -m chacha20-ietf-poly1305 >/dev/null 2>&1 &
    pids+=($!)
  done
fi

# The window talks to the local service on the fixed ports of the build's
# profile; when another program (an earlier ./run.sh) holds one of them, the
# window would talk to whatever answers there. Stop with a clear message
# instead. The tests never take these ports: they run beside this script.
service_ports=(18441 18442 18480)
cannot_listen() {
  echo "run.sh: the local control-plane service cannot listen: $1." >&2
  echo "run.sh: another program holds one of its ports (127.0.0.1: ${service_ports[*]}), perhaps an earlier ./run.sh;" >&2
  echo "run.sh: stop it and start ./run.sh again." >&2
  exit 1
}
if [ -x "$BUILD/bin/velto_dev_service" ]; then
  for port in "${service_ports[@]}"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      cannot_listen "127.0.0.1:$port is taken"
    fi
  done
  "$BUILD/bin/velto_dev_service" &
  service=$!
  pids+=($service)
  up=""
  for _ in $(seq 1 50); do
    if ! kill -0 "$service" 2>/dev/null; then
      break
    fi
    if (exec 3<>/dev/tcp/127.0.0.1/18441) 2>/dev/null; then
      up=yes
      break
    fi
    sleep 0.1
  done
  if [ -z "$up" ] || ! kill -0 "$service" 2>/dev/null; then
    cannot_listen "it ended at start (its message is above)"
  fi
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the application under a virtual display (Xvfb :99)."
  Xvfb :99 -screen 0 1280x900x24 >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=:99
  sleep 1
fi
"$BUILD/bin/velto_client"
