#!/usr/bin/env bash
# Starts a virtual screen, a session bus and the accessibility bus, then the
# accounts page host, and lets row_actions_probe.py drive its row actions.
# Usage: row_actions_over_bus.sh HOST_PROGRAM
# Exit 77 (skipped) when a program it needs is missing, unless CI is set.
set -u
host="$1"
here="$(cd "$(dirname "$0")" && pwd)"
launcher=/usr/libexec/at-spi-bus-launcher
for need in Xvfb dbus-daemon dbus-send xprop "$launcher"; do
  if ! command -v "$need" >/dev/null 2>&1; then
    echo "missing: $need"
    [ -n "${CI:-}" ] && exit 1 || exit 77
  fi
done
if ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
  echo "missing: python3-pyatspi"
  [ -n "${CI:-}" ] && exit 1 || exit 77
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A display nobody uses.
display=""
for n in $(seq 140 199); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "no free display"; exit 1; }
Xvfb "$display" -noreset -screen 0 1600x900x24 >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY="$display"
for _ in $(seq 50); do xprop -root >/dev/null 2>&1 && break; sleep 0.1; done

dbus-daemon --session --nofork --print-address=3 3>"$work/bus" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/bus" ] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus")"

"$launcher" --launch-immediately >"$work/a11y.log" 2>&1 &
pids+=($!)
address=""
for _ in $(seq 50); do
  address="$(dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>/dev/null \
    | sed -n 's/^ *string "\(.*\)"$/\1/p')"
  [ -n "$address" ] && break
  sleep 0.1
done
[ -n "$address" ] || { echo "the accessibility bus did not start"; cat "$work/a11y.log"; exit 1; }
# Without the root window's property Qt's bridge races the bus and never
# registers.
xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS "$address"

QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb "$host" >"$work/host.out" 2>"$work/host.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready$' "$work/host.out" 2>/dev/null && break; sleep 0.1; done

/usr/bin/python3 "$here/row_actions_probe.py" "$work/host.out"
status=$?
if [ $status -ne 0 ]; then
  echo "--- host output"; cat "$work/host.out"; echo "--- host errors"; tail -20 "$work/host.err"
fi
exit $status
