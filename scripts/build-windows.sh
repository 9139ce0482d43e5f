#!/usr/bin/env bash
# Cross-builds the program for 64-bit Windows on this Debian machine: the
# libraries from Debian's source packages (scripts/windows-deps.sh, built once
# per machine), then the program, its window library, the updater and the
# test programs in Release into build-windows/, and lays out a Windows
# installation folder in build-windows/install/ (the executable, the window
# library, the updater it carries, Qt's libraries and plug-ins, the compiler's
# runtime). The folder's path is the last line printed.
#
#   ORVANE_WINDOWS_JOBS     parallel jobs (default 6)
#   ORVANE_WINDOWS_PREFIX   a finished library prefix to use instead of windows-deps.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
JOBS="${ORVANE_WINDOWS_JOBS:-6}"
export ORVANE_WINDOWS_JOBS="$JOBS"
HOST=x86_64-w64-mingw32

bash scripts/install-deps.sh windows

start=$SECONDS
if [ -n "${ORVANE_WINDOWS_PREFIX:-}" ]; then
  PREFIX="$ORVANE_WINDOWS_PREFIX"
else
  PREFIX="$(bash scripts/windows-deps.sh | tail -1)"
fi
[ -f "$PREFIX/.complete" ] || { echo "build-windows: the Windows libraries are not complete" >&2; exit 1; }
echo "Windows libraries: $PREFIX ($((SECONDS - start)) s)"
export ORVANE_WINDOWS_PREFIX="$PREFIX"
export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig"
unset PKG_CONFIG_PATH

BUILD="$ROOT/build-windows"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# A prefix of another digest means a new configuration.
if [ ! -f "$BUILD/build.ninja" ] || ! grep -q "ORVANE_WINDOWS_PREFIX:PATH=$PREFIX\$" "$BUILD/CMakeCache.txt"; then
  rm -rf "$BUILD"
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/scripts/windows-toolchain.cmake" \
    -DORVANE_WINDOWS_PREFIX:PATH="$PREFIX" \
    -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64 \
    -DCMAKE_PREFIX_PATH="$PREFIX;$PREFIX/qt" "${launcher[@]}" >/dev/null
fi
start=$SECONDS
cmake --build "$BUILD" -- -j"$JOBS"
echo "Windows build: $((SECONDS - start)) s"

# ---- the installation folder
INSTALL="$BUILD/install"
rm -rf "$INSTALL"
mkdir -p "$INSTALL/carried" "$INSTALL/assets" "$INSTALL/translations" \
         "$INSTALL/qt/bin" "$INSTALL/qt/plugins"
APP_NAME="$(sed -n 's/^set(ORVANE_APP_NAME "\(.*\)")$/\1/p' CMakeLists.txt)"
cp "$BUILD/app/$APP_NAME.exe" "$BUILD/app/orvane_window.dll" "$INSTALL/"
cp "$BUILD/updater/updater.exe" "$INSTALL/carried/"
cp app/resources/app_icon.ico "$INSTALL/assets/"
# The compiler's runtime beside the executable, where Windows looks first
# for what the executable and Qt's libraries need.
GCC_DIR="$(dirname "$("$HOST-g++-posix" -print-libgcc-file-name)")"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll; do cp "$GCC_DIR/$dll" "$INSTALL/"; done
cp "/usr/$HOST/lib/libwinpthread-1.dll" "$INSTALL/"
# Qt: what the window links and the plug-ins it loads (the Windows platform,
# the native style, SVG images for the combo box arrow, icons).
for lib in Qt5Core Qt5Gui Qt5Widgets Qt5Svg; do cp "$PREFIX/qt/bin/$lib.dll" "$INSTALL/qt/bin/"; done
for plugin in platforms/qwindows styles/qwindowsvistastyle imageformats/qsvg imageformats/qico \
              imageformats/qjpeg imageformats/qgif iconengines/qsvgicon; do
  mkdir -p "$INSTALL/qt/plugins/$(dirname "$plugin")"
  cp "$PREFIX/qt/plugins/$plugin.dll" "$INSTALL/qt/plugins/$plugin.dll"
done
# Qt's own dialog texts in Chinese, from Debian's translations package.
cp /usr/share/qt5/translations/qtbase_zh_CN.qm "$INSTALL/translations/"
echo "Windows installation folder:"
echo "$INSTALL"
