#!/usr/bin/env bash
# Figures of the host program in a Release build (build-release), on a virtual
# display against the local control-plane service and the demo shadowsocks
# servers:
#   1. cold start to the first painted frame (median of N starts);
#   2. resident memory with the home screen shown, idle, not connected;
#   3. resident memory and CPU while connected and idle over IDLE_SECONDS.
#
#   scripts/bench_app.sh [starts] [idle seconds]      (defaults: 10, 60)
#
# The first frame is read from outside: Qt's widget painting log, switched on
# by QT_LOGGING_RULES, stamps the first flush of the window to the display;
# the start is taken just before exec. Memory is VmRSS, CPU is utime+stime
# from /proc/<pid>/stat, of the host process alone (the engine is reported on
# its own line). The measured runs have no accessibility bridge: the Connect
# control is located once through AT-SPI in a separate run, then clicked by
# position with XTest.
source "$(dirname "$0")/common.sh"

STARTS=${1:-10}
IDLE_SECONDS=${2:-60}
SETTLE_SECONDS=10
BUILD="$VELTO_ROOT/build-release"
HOST="$BUILD/bin/velto_client"
SERVICE="$BUILD/bin/velto_dev_service"
DRIVER="$VELTO_ROOT/tests/app/atspi_driver.py"
PY=/usr/bin/python3

velto_build "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_TESTS=OFF -DVELTO_BUILD_BENCH=OFF

# The engine's controller port is fixed: the connected run waits for, and
# keeps out, every engine test on this machine, as those take the same lock.
exec 9>/tmp/velto_engine.lock
flock 9

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the desktop: a virtual display and a private home ----
Xvfb -displayfd 1 -screen 0 1280x900x24 -nolisten tcp >"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")"
mkdir -p "$work/home" "$work/run" "$work/fake" "$work/tmp" && chmod 700 "$work/run"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp" \
  LANG=en_US.UTF-8 LANGUAGE=en QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
# A private session bus, as every desktop has one: without any, the D-Bus
# library tries to autolaunch a bus through the X server at start-up. It is
# the whole-application test's bus: it starts the accessibility bus on demand
# and nothing else. A Secret Service the stock session bus started on demand
# would ask for a new keyring's password in a window on the display, and
# every credential call of the program would wait for it.
mkdir -p "$work/dbus-services"
printf '[D-BUS Service]\nName=org.a11y.Bus\nExec=/usr/libexec/at-spi-bus-launcher\n' \
  >"$work/dbus-services/org.a11y.Bus.service"
cat >"$work/dbus-session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/run</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$work/dbus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/dbus-session.conf" --nofork --print-address=1 >"$work/bus" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/bus" ] && break; sleep 0.05; done
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
export DBUS_SESSION_BUS_ADDRESS
# The credential store, as on a desktop: an unlocked login keyring in the
# private home. The daemon forks away and leaves with the private bus.
if command -v gnome-keyring-daemon >/dev/null; then
  printf %s velto-bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
fi
# A recording networksetup, as the tests use: the proxy going on means the
# connection is up.
cat >"$work/fake/networksetup" <<EOF
#!/bin/sh
echo "\$*" >>"$work/networksetup.log"
printf 'An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n'
EOF
chmod +x "$work/fake/networksetup"
export PATH="$work/fake:$PATH"

# ---- the control plane and the demo nodes ----
for port in 18441 18442 18480; do
  if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
    echo "port $port is taken (is ./run.sh running?)" >&2; exit 1
  fi
done
"$SERVICE" >/dev/null &
pids+=($!)
for port in 18501 18502 18503 18504 18511 18512 18513 18514 18515 18516; do
  ss-server -s 127.0.0.1 -p "$port" -k velto-demo-ss-password -m chacha20-ietf-poly1305 >/dev/null 2>&1 &
  pids+=($!)
done
sleep 1

now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# ---- 1. cold start to the first painted frame ----
# The first run after the build also pays for the font cache and the page
# cache; it is reported apart from the median of the others.
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load average before the starts: $(load) on $(nproc) cores"
starts=()
for ((n = 0; n < STARTS; n++)); do
  log="$work/start$n.log"
  t0=$(now_ms)
  TZ=UTC QT_LOGGING_RULES="qt.widgets.painting=true" \
    QT_MESSAGE_PATTERN="%{time yyyy-MM-ddTHH:mm:ss.zzz}Z %{message}" "$HOST" >"$log" 2>&1 &
  app=$!
  for _ in $(seq 200); do grep -q "Flushing" "$log" && break; sleep 0.025; done
  stop_pid "$app"
  stamp=$(grep -m1 "Flushing" "$log" | cut -d' ' -f1 || true)
  if [ -z "$stamp" ]; then echo "start $n: no frame painted" >&2; continue; fi
  starts+=($(($(date -d "$stamp" +%s%3N) - t0)))
done
first=${starts[0]:-n/a}
rest=$(printf '%s\n' "${starts[@]:1}" | median)
echo "cold start to first frame: first ${first} ms, median of the next $((${#starts[@]} - 1)): ${rest} ms (all: ${starts[*]})"

# ---- where the Connect control is (one run with the accessibility bridge) ----
label=$(awk '/\{"connect_btn",/ {n = 1; next} n && /u"/ {n++; if (n == 4) {match($0, /u"[^"]*"/); print substr($0, RSTART + 2, RLENGTH - 3); exit}}' \
  "$VELTO_ROOT/app/core/text_table_data.cpp")
box=$(
  QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$HOST" >/dev/null 2>&1 &
  app=$!
  printf '{"op":"attach","pid":%d,"timeout_ms":20000}\n{"op":"wait","name":"%s","timeout_ms":5000}\n' "$app" "$label" |
    "$PY" "$DRIVER" 2>/dev/null | tail -1
  kill "$app"; wait "$app" 2>/dev/null || true)
read -r bx by bw bh enabled < <(echo "$box" | $PY -c '
import json, sys
a = json.loads(sys.stdin.read() or "{}")
b = a.get("box", [0, 0, 0, 0])
print(b[0], b[1], b[2], b[3], int(bool(a.get("enabled"))))' 2>/dev/null || echo "0 0 0 0 0")

click() {
  $PY - "$1" "$2" <<'EOF'
import ctypes, sys
x11 = ctypes.CDLL("libX11.so.6"); xt = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p; x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
d = ctypes.c_void_p(x11.XOpenDisplay(None))
xt.XTestFakeMotionEvent(d, -1, int(sys.argv[1]), int(sys.argv[2]), 0)
xt.XTestFakeButtonEvent(d, 1, 1, 0); xt.XTestFakeButtonEvent(d, 1, 0, 0)
x11.XFlush(d); x11.XCloseDisplay(d)
EOF
}

# ---- 2. and 3. idle, then connected and idle ----
"$HOST" >"$work/app.log" 2>&1 &
app=$!
sleep "$SETTLE_SECONDS"
echo "resident memory, home screen shown, not connected: $(( $(rss_kb $app) / 1024 )) MB"

if [ "${enabled:-0}" != 1 ]; then
  echo "connected figures: n/a (no enabled \"$label\" control on the home screen of this build)"
  exit 0
fi
# A press that comes while the program still loads its settings can end in
# the idle state again; as a user would, it presses once more.
proxy_on() { grep -q "setwebproxystate Wi-Fi on" "$work/networksetup.log" 2>/dev/null; }
for attempt in 1 2; do
  click $((bx + bw / 2)) $((by + bh / 2))
  for _ in $(seq 300); do proxy_on && break; sleep 0.1; done
  proxy_on && break
done
if ! proxy_on; then
  echo "connected figures: n/a (no connection within 30 s after each of two presses)"; exit 1
fi
sleep "$SETTLE_SECONDS"
engine=$(pgrep -P "$app" | head -1 || true)
t1=$(cpu_ticks $app); s1=$(date +%s%N)
[ -n "$engine" ] && e1=$(cpu_ticks $engine)
sleep "$IDLE_SECONDS"
t2=$(cpu_ticks $app); s2=$(date +%s%N)
[ -n "$engine" ] && e2=$(cpu_ticks $engine)
hz=$(getconf CLK_TCK)
cpu=$(awk -v t="$((t2 - t1))" -v hz="$hz" -v ns="$((s2 - s1))" 'BEGIN {printf "%.2f", 100 * t / hz / (ns / 1e9)}')
echo "load average after the idle window: $(load)"
echo "resident memory, connected and idle: $(( $(rss_kb $app) / 1024 )) MB"
echo "CPU, connected and idle over ${IDLE_SECONDS} s: ${cpu} % of one core ($((t2 - t1)) ticks at ${hz} Hz)"
if [ -z "$engine" ]; then
  echo "engine: no child process of the host found"
else
  ecpu=$(awk -v t="$((e2 - e1))" -v hz="$hz" -v ns="$((s2 - s1))" 'BEGIN {printf "%.2f", 100 * t / hz / (ns / 1e9)}')
  echo "engine ($(cat /proc/$engine/comm), its own process) while connected and idle: $(( $(rss_kb $engine) / 1024 )) MB resident, ${ecpu} % of one core"
fi
stop_pid "$app"
