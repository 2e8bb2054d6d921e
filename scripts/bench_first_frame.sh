#!/usr/bin/env bash
# Cold start to the first frame of the host program beside a Qt window with
# one text label, measured the same way in the same run, turn about:
#
#   scripts/bench_first_frame.sh [starts]      (default: 12 of each)
#   scripts/bench_first_frame.sh --upgrade [starts]
#
# With --upgrade the host program is measured against itself instead: the
# first start after an upgrade from a version that kept the subscription list
# inside the preference file (50 groups of 1,000 nodes, about 16 MB there),
# turn about with a start whose list already sits in its own value file. Each
# start gets its files afresh, so every "inline" start is a first one. The
# target: the first frame within 50 ms of the start with the list moved.
#
# Both are Release builds on a virtual display (Xvfb) with a private home and
# session bus. The first frame is the first flush of a window in Qt's widget
# painting log (QT_LOGGING_RULES=qt.widgets.painting=true); the start is taken
# just before exec, as scripts/bench_app.sh does. The label window is built
# here from the few lines below, against the same Qt. Prints the medians and
# the ratio of the two (the target is at most 1.3).
source "$(dirname "$0")/common.sh"

UPGRADE=0
if [ "${1:-}" = "--upgrade" ]; then
  UPGRADE=1
  shift
fi
STARTS=${1:-12}
# Another Release build directory may be named (VELTO_RELEASE_BUILD); only
# the host program and its libraries are built in it.
BUILD=${VELTO_RELEASE_BUILD:-$VELTO_ROOT/build-release}
HOST="$BUILD/bin/velto_client"

velto_build "$BUILD" -DCMAKE_BUILD_TYPE=Release -- velto_client

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the label window: one QLabel in a QWidget, shown, nothing else ----
cat >"$work/label.cpp" <<'EOF'
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Velto")));
    window.resize(420, 760);
    window.show();
    return app.exec();
}
EOF
# shellcheck disable=SC2046
g++ -O2 -fPIC -std=c++17 "$work/label.cpp" -o "$work/label_window" $(pkg-config --cflags --libs Qt6Widgets)

# ---- the desktop: a virtual display, a private home and session bus ----
Xvfb -displayfd 1 -screen 0 1280x900x24 -nolisten tcp >"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")"
mkdir -p "$work/home" "$work/run" "$work/tmp" && chmod 700 "$work/run"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp" \
  LANG=en_US.UTF-8 LANGUAGE=en QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
# The accessibility bus is started on demand, as scripts/bench_app.sh's bus
# does: without it a program's first call to it waits for D-Bus's 25 s limit.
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

now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

# Milliseconds from just before exec to the first flush of a window.
first_frame() {
  local program=$1 log t0 pid stamp
  log=$(mktemp -p "$work" start.XXXX.log)
  t0=$(now_ms)
  TZ=UTC QT_LOGGING_RULES="qt.widgets.painting=true" \
    QT_MESSAGE_PATTERN="%{time yyyy-MM-ddTHH:mm:ss.zzz}Z %{message}" "$program" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 400); do grep -q "Flushing" "$log" && break; sleep 0.01; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  stamp=$(grep -m1 "Flushing" "$log" | cut -d' ' -f1 || true)
  if [ -z "$stamp" ]; then
    echo "$(basename "$program"): no frame painted; its output began:" >&2
    head -5 "$log" >&2
    return 0
  fi
  echo $(($(date -d "$stamp" +%s%3N) - t0))
}

echo "load average before the starts: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

if [ $UPGRADE -eq 1 ]; then
  # Both layouts of one list: the older version's (the list's JSON text as a
  # string under its key in the preference file) and today's (the same text in
  # the key's value file beside it).
  python3 - "$work/layouts" <<'PYEOF'
import json, os, sys
root = sys.argv[1]
key = "velto_custom_subscriptions_v1"
groups = []
for g in range(50):
    nodes = []
    for i in range(1000):
        n = f"{g}-{i}"
        nodes.append({"tag": f"HK {n}", "protocol": "vless", "server": f"node{n}.example.com",
                      "server_port": 443, "uuid": f"11111111-2222-3333-4444-{100000000000 + g * 100000 + i}",
                      "flow": "xtls-rprx-vision", "security": "reality", "transport_type": "tcp",
                      "sni": "www.apple.com", "reality_public_key": "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0",
                      "reality_short_id": "6ba85179e30d4fc2", "fingerprint": "chrome", "insecure": False})
    groups.append({"id": f"g{g}", "name": f"Group {g}", "url": f"https://sub.example.com/{g}", "enabled": True,
                   "updated_at_ms": 1700000000000, "nodes": nodes, "user_agent": "", "custom_headers_json": "",
                   "alias_regex_filter": "", "enable_update": True, "auto_update": False,
                   "auto_update_interval_min": 720, "allow_insecure_http": False,
                   "front_proxy_alias": "", "landing_proxy_alias": ""})
text = json.dumps(groups, separators=(",", ":"))
for layout in ("inline", "moved"):
    os.makedirs(f"{root}/{layout}", exist_ok=True)
with open(f"{root}/inline/preferences.json", "w") as f:
    json.dump({key: text}, f)
with open(f"{root}/moved/preferences.json", "w") as f:
    json.dump({}, f)
os.makedirs(f"{root}/moved/preferences.json.values", exist_ok=True)
with open(f"{root}/moved/preferences.json.values/{key}", "w") as f:
    f.write(text)
print(f"list: {len(text) / 1e6:.1f} MB of JSON text")
PYEOF
  data="$XDG_DATA_HOME/Velto/Velto"
  # Puts one layout in place as the host program's data folder.
  use_layout() {
    rm -rf "$data" && mkdir -p "$data" && cp -r "$work/layouts/$1/." "$data/"
  }
  use_layout moved
  first_frame "$HOST" >/dev/null
  inlines=() moveds=()
  for ((n = 0; n < STARTS; n++)); do
    use_layout inline
    inlines+=("$(first_frame "$HOST")")
    use_layout moved
    moveds+=("$(first_frame "$HOST")")
  done
  inline=$(printf '%s\n' "${inlines[@]}" | grep . | median)
  moved=$(printf '%s\n' "${moveds[@]}" | grep . | median)
  echo "list already moved:        median ${moved} ms (${moveds[*]})"
  echo "first start after upgrade: median ${inline} ms (${inlines[*]})"
  awk -v i="$inline" -v m="$moved" 'BEGIN {printf "difference: %.1f ms (target at most 50)\n", i - m}'
  echo "load average after the starts: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi
# One start of each first: the page cache and the font cache.
first_frame "$work/label_window" >/dev/null
first_frame "$HOST" >/dev/null
labels=() hosts=()
for ((n = 0; n < STARTS; n++)); do
  labels+=("$(first_frame "$work/label_window")")
  hosts+=("$(first_frame "$HOST")")
done
label=$(printf '%s\n' "${labels[@]}" | grep . | median)
host=$(printf '%s\n' "${hosts[@]}" | grep . | median)
echo "Qt window with one label: median ${label} ms (${labels[*]})"
echo "velto_client:             median ${host} ms (${hosts[*]})"
awk -v h="$host" -v l="$label" 'BEGIN {printf "ratio: %.2f (target at most 1.30)\n", h / l}'
echo "load average after the starts: $(cut -d' ' -f1-3 /proc/loadavg)"
