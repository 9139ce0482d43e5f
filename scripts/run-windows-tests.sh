#!/usr/bin/env bash
# Builds the Windows program (scripts/build-windows.sh) and runs, under Wine
# on a virtual X server, every Windows test program (those whose tests need
# no Linux program; build-windows/windows_tests.txt lists both kinds), then
# starts the installed window and the updater once each and takes a
# screenshot of both into build-windows/screenshots/.
#
#   any arguments are passed on to ctest
set -euo pipefail
# Wine must never wait for a terminal (a test run in the background would stop).
exec </dev/null
cd "$(dirname "$0")/.."
ROOT="$PWD"
bash scripts/build-windows.sh
BUILD="$ROOT/build-windows"
INSTALL="$BUILD/install"

export WINEPREFIX="${ORVANE_WINEPREFIX:-$BUILD/wineprefix}"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

# One virtual display for everything that opens a window.
XVFB_PID=
WINESERVER_STARTED=
cleanup() {
  if [ -n "$WINESERVER_STARTED" ]; then "$WINESERVER" -k >/dev/null 2>&1 || true; fi
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
export DISPLAY=":$display"
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

# One server for the whole run: every program would otherwise start its own.
# It comes first: a server left behind by the prefix's creation would refuse it.
mkdir -p "$WINEPREFIX"
"$WINESERVER" -p
WINESERVER_STARTED=1
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$WINE" wineboot -i >/dev/null 2>&1
fi
# The system's own services start with the first program and keep its
# output open: started here, they never hold a test's output (ctest would
# wait for it forever).
"$WINE" cmd /c exit >/dev/null 2>&1 || true

echo "Wine: $(cat "$BUILD/windows_tests.txt" | sed -n '/^Run under Wine:/,/^$/p' | grep -vc '^Run\|^$') test programs; see $BUILD/windows_tests.txt"
(cd "$BUILD" && ctest --output-on-failure -j4 --timeout 900 "$@")

# ---- the installed program under Wine: the window, then the updater
SHOTS="$BUILD/screenshots"
mkdir -p "$SHOTS"
APP_EXE="$(find "$INSTALL" -maxdepth 1 -name '*.exe' | head -1)"
window_up() {  # a top-level window whose title begins with $1 is mapped
  xwininfo -root -tree 2>/dev/null | grep -F "\"$1" >/dev/null
}
wait_window() {
  for _ in $(seq 360); do window_up "$1" && return 0; sleep 0.5; done
  return 1
}
APP_TITLE="$(sed -n 's/^set(ORVANE_APP_NAME "\(.*\)")$/\1/p' CMakeLists.txt)"
SMOKE="$BUILD/smoke"
rm -rf "$SMOKE"; cp -r "$INSTALL" "$SMOKE"
(cd "$SMOKE" && "$WINE" "$SMOKE/$(basename "$APP_EXE")" >"$BUILD/smoke-app.log" 2>&1) &
APP_PID=$!
if ! wait_window "$APP_TITLE"; then
  echo "run-windows-tests: the window did not open under Wine; its output:" >&2
  cat "$BUILD/smoke-app.log" >&2
  exit 1
fi
sleep 4
import -window root "$SHOTS/main_window.png"
"$WINE" taskkill /f /im "$(basename "$APP_EXE")" >/dev/null 2>&1 || true
wait "$APP_PID" 2>/dev/null || true

# The updater with a package that does not exist: it opens its window,
# fails and shows the reason with the close button.
(cd "$SMOKE" && "$WINE" "$SMOKE/carried/updater.exe" --package "$SMOKE/assets/none.zip" \
   --install-dir "$SMOKE" --current-code 1000005 >"$BUILD/smoke-updater.log" 2>&1) &
UPDATER_PID=$!
if ! wait_window "软件更新"; then
  echo "run-windows-tests: the updater window did not open under Wine; its output:" >&2
  cat "$BUILD/smoke-updater.log" >&2
  exit 1
fi
sleep 2
import -window root "$SHOTS/updater_window.png"
"$WINE" taskkill /f /im updater.exe >/dev/null 2>&1 || true
wait "$UPDATER_PID" 2>/dev/null || true
echo "Screenshots: $SHOTS"
