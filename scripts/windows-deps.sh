#!/usr/bin/env bash
# Builds every library the Windows program needs from Debian's own source
# packages with the x86_64-w64-mingw32 toolchain, into a prefix outside the
# clone, and prints that prefix on its last line of output.
#
# The prefix is named by a digest of this script, the toolchain's version and
# the exact source versions Debian offers, so a machine pays for the build once
# and every later run (a CI run included) finds it ready. Everything but Qt is
# linked statically; Qt is shared because its plug-ins must be.
#
#   ORVANE_WINDOWS_DEPS_ROOT   where prefixes live (default: the user's cache folder)
#   ORVANE_WINDOWS_JOBS        parallel jobs of each build (default 6)
set -euo pipefail

SELF="$(readlink -f "$0")"
ROOT="${ORVANE_WINDOWS_DEPS_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/orvane-windows-deps}"
JOBS="${ORVANE_WINDOWS_JOBS:-6}"
HOST=x86_64-w64-mingw32
CC_W="$HOST-gcc-posix"
CXX_W="$HOST-g++-posix"

# Source packages, in build order.
PACKAGES=(
  nlohmann-json3 fmtlib pugixml bzip2 libdeflate sqlite3 pcre2
  openssl curl libzip libxlsxwriter cpp-httplib googletest icu
  qtbase-opensource-src qtsvg-opensource-src
)

mkdir -p "$ROOT/apt/lists/partial" "$ROOT/apt/sources.list.d"
# A private list of Debian's source entries, so the system's own lists stay
# as they are.
cat > "$ROOT/apt/sources.list.d/debian-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
APT=(apt-get -qq -o APT::Sandbox::User=root -o Dir::Etc::SourceList=/dev/null
     -o "Dir::Etc::SourceParts=$ROOT/apt/sources.list.d"
     -o "Dir::State::Lists=$ROOT/apt/lists")
"${APT[@]}" update

versions=""
for p in "${PACKAGES[@]}"; do
  dsc="$("${APT[@]}" --print-uris source "$p" | awk '{print $2}' | grep '\.dsc$' | head -1)"
  [ -n "$dsc" ] || { echo "windows-deps: Debian offers no source package $p" >&2; exit 1; }
  versions+="$dsc"$'\n'
done
KEY="$( { cat "$SELF"; "$CXX_W" --version | head -1; printf '%s' "$versions"; } | sha256sum | cut -c1-16)"
PREFIX="$ROOT/$KEY"
if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

WORK="$ROOT/work-$KEY"
mkdir -p "$WORK/stamps" "$PREFIX/lib/pkgconfig" "$PREFIX/include" "$PREFIX/bin"
LOGS="$WORK/logs"
mkdir -p "$LOGS"
echo "Building the Windows libraries into $PREFIX (logs in $LOGS)"

export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig"
unset PKG_CONFIG_PATH
TOOLCHAIN="$(dirname "$SELF")/windows-toolchain.cmake"
export ORVANE_WINDOWS_PREFIX="$PREFIX"
CMAKE_W=(cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release
         -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF
         -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)

# zlib comes as a Debian package; only its static archive is taken, so nothing
# links against a zlib1.dll that no package ships.
cp /usr/$HOST/include/zlib.h /usr/$HOST/include/zconf.h "$PREFIX/include/"
cp /usr/$HOST/lib/libz.a "$PREFIX/lib/"
cat > "$PREFIX/lib/pkgconfig/zlib.pc" <<EOF
prefix=$PREFIX
Name: zlib
Description: zlib compression library
Version: 1.2.13
Libs: -L\${prefix}/lib -lz
Cflags: -I\${prefix}/include
EOF

source_dir() {  # fetch and unpack a source package once; print its folder
  local p="$1" d="$WORK/src/$1"
  if [ ! -f "$d/.unpacked" ]; then
    rm -rf "$d"; mkdir -p "$d"
    (cd "$d" && "${APT[@]}" source "$p" >"$LOGS/$p.fetch.log" 2>&1) || {
      echo "windows-deps: could not fetch the source of $p:" >&2; tail -20 "$LOGS/$p.fetch.log" >&2; exit 1; }
    touch "$d/.unpacked"
  fi
  find "$d" -mindepth 1 -maxdepth 1 -type d | head -1
}

# pkg-config files that some packages do not write, or write without what a
# static Windows link needs.
write_pc() {  # name version cflags libs
  cat > "$PREFIX/lib/pkgconfig/$1.pc" <<EOF
prefix=$PREFIX
Name: $1
Description: $1
Version: $2
Cflags: -I\${prefix}/include $3
Libs: -L\${prefix}/lib $4
EOF
}

build_nlohmann-json3() {
  local s; s="$(source_dir nlohmann-json3)"
  "${CMAKE_W[@]}" -S "$s" -B "$WORK/b/json" -DJSON_BuildTests=OFF -DJSON_Install=ON
  cmake --build "$WORK/b/json" && cmake --install "$WORK/b/json"
}

build_fmtlib() {
  local s; s="$(source_dir fmtlib)"
  "${CMAKE_W[@]}" -S "$s" -B "$WORK/b/fmt" -DFMT_TEST=OFF -DFMT_DOC=OFF
  cmake --build "$WORK/b/fmt" -- -j"$JOBS" && cmake --install "$WORK/b/fmt"
}

build_pugixml() {
  local s; s="$(source_dir pugixml)"
  "${CMAKE_W[@]}" -S "$s" -B "$WORK/b/pugixml" -DPUGIXML_BUILD_TESTS=OFF
  cmake --build "$WORK/b/pugixml" -- -j"$JOBS" && cmake --install "$WORK/b/pugixml"
}

build_bzip2() {
  local s; s="$(source_dir bzip2)"
  rm -rf "$WORK/b/bzip2"; mkdir -p "$WORK/b/bzip2"
  (cd "$WORK/b/bzip2" &&
   for f in blocksort huffman crctable randtable compress decompress bzlib; do
     "$CC_W" -O2 -D_FILE_OFFSET_BITS=64 -c "$s/$f.c" -o "$f.o"; done &&
   "$HOST-ar" rcs libbz2.a ./*.o)
  cp "$WORK/b/bzip2/libbz2.a" "$PREFIX/lib/"; cp "$s/bzlib.h" "$PREFIX/include/"
}

build_libdeflate() {
  local s; s="$(source_dir libdeflate)"
  rm -rf "$WORK/b/deflate"; mkdir -p "$WORK/b/deflate"
  (cd "$WORK/b/deflate" &&
   for f in "$s"/lib/*.c "$s"/lib/x86/*.c; do
     "$CC_W" -O2 -I"$s" -c "$f" -o "$(basename "$(dirname "$f")")_$(basename "$f" .c).o"; done &&
   "$HOST-ar" rcs libdeflate.a ./*.o)
  cp "$WORK/b/deflate/libdeflate.a" "$PREFIX/lib/"; cp "$s/libdeflate.h" "$PREFIX/include/"
  write_pc libdeflate 1.14 "" "-ldeflate"
}

build_sqlite3() {
  # Its configure does not cross-build: the amalgamation is made on this
  # machine and compiled once with the Windows compiler.
  local s; s="$(source_dir sqlite3)"
  rm -rf "$WORK/b/sqlite"; mkdir -p "$WORK/b/sqlite"
  (cd "$WORK/b/sqlite" && "$s/configure" >/dev/null && make sqlite3.c sqlite3.h >/dev/null &&
   "$CC_W" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA -c sqlite3.c -o sqlite3.o &&
   "$HOST-ar" rcs libsqlite3.a sqlite3.o)
  cp "$WORK/b/sqlite/libsqlite3.a" "$PREFIX/lib/"
  cp "$WORK/b/sqlite/sqlite3.h" "$s/src/sqlite3ext.h" "$PREFIX/include/" 2>/dev/null ||
    cp "$WORK/b/sqlite/sqlite3.h" "$PREFIX/include/"
  write_pc sqlite3 3.40.1 "" "-lsqlite3"
}

build_pcre2() {
  local s; s="$(source_dir pcre2)"
  "${CMAKE_W[@]}" -S "$s" -B "$WORK/b/pcre2" -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
    -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_SUPPORT_JIT=ON
  cmake --build "$WORK/b/pcre2" -- -j"$JOBS" && cmake --install "$WORK/b/pcre2"
  write_pc libpcre2-8 10.42 "-DPCRE2_STATIC" "-lpcre2-8"
}

build_openssl() {
  local s; s="$(source_dir openssl)"
  rm -rf "$WORK/b/openssl"; mkdir -p "$WORK/b/openssl"
  (cd "$WORK/b/openssl" && "$s/Configure" mingw64 --cross-compile-prefix=$HOST- \
     --prefix="$PREFIX" --libdir=lib no-shared no-tests >/dev/null &&
   make -j"$JOBS" CC="$CC_W" build_libs >/dev/null && make install_dev >/dev/null)
}

build_curl() {
  # No CA file or folder of this machine may be baked into the library.
  local s; s="$(source_dir curl)"
  "${CMAKE_W[@]}" -S "$s" -B "$WORK/b/curl" -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_LDAP=ON \
    -DOPENSSL_ROOT_DIR="$PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON
  cmake --build "$WORK/b/curl" -- -j"$JOBS" && cmake --install "$WORK/b/curl"
}

build_libzip() {
  local s; s="$(source_dir libzip)"
  "${CMAKE_W[@]}" -S "$s" -B "$WORK/b/libzip" -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_BZIP2=ON
  cmake --build "$WORK/b/libzip" -- -j"$JOBS" && cmake --install "$WORK/b/libzip"
  write_pc libzip 1.7.3 "" "-lzip -lbz2 -lz -lbcrypt -ladvapi32"
}

build_libxlsxwriter() {
  # Its own MD5 would clash with OpenSSL's in one link.
  local s; s="$(source_dir libxlsxwriter)"
  "${CMAKE_W[@]}" -S "$s" -B "$WORK/b/xlsxwriter" -DUSE_OPENSSL_MD5=ON -DUSE_SYSTEM_MINIZIP=OFF \
    -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DOPENSSL_ROOT_DIR="$PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON
  cmake --build "$WORK/b/xlsxwriter" -- -j"$JOBS" && cmake --install "$WORK/b/xlsxwriter"
  write_pc xlsxwriter 1.1.4 "" "-lxlsxwriter -lcrypto -lz -lws2_32 -lcrypt32"
}

build_cpp-httplib() {
  # Built as a library, as Debian does on Linux, so the tests that use it do
  # not each compile the whole header.
  local s; s="$(source_dir cpp-httplib)"
  rm -rf "$WORK/b/httplib"; mkdir -p "$WORK/b/httplib"
  (cd "$WORK/b/httplib" && /usr/bin/python3 "$s/split.py" -o . >/dev/null &&
   "$CXX_W" -std=c++17 -O2 -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT -D_WIN32_WINNT=0x0A00 \
     -I"$PREFIX/include" -I. -c httplib.cc -o httplib.o &&
   "$HOST-ar" rcs libcpp-httplib.a httplib.o)
  cp "$WORK/b/httplib/libcpp-httplib.a" "$PREFIX/lib/"; cp "$WORK/b/httplib/httplib.h" "$PREFIX/include/"
  write_pc cpp-httplib 0.11.4 "-DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT" \
    "-lcpp-httplib -lssl -lcrypto -lz -lws2_32 -lcrypt32 -lcryptui"
}

build_googletest() {
  local s; s="$(source_dir googletest)"
  "${CMAKE_W[@]}" -S "$s" -B "$WORK/b/gtest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake --build "$WORK/b/gtest" -- -j"$JOBS" && cmake --install "$WORK/b/gtest"
}

build_icu() {
  # The cross build needs a build of the same source for this machine first;
  # the data is linked in statically.
  local s; s="$(source_dir icu)"
  [ -d "$s/source" ] && s="$s/source"
  rm -rf "$WORK/b/icu-host" "$WORK/b/icu"; mkdir -p "$WORK/b/icu-host" "$WORK/b/icu"
  (cd "$WORK/b/icu-host" && "$s/configure" --disable-tests --disable-samples --disable-extras \
     >/dev/null && make -j"$JOBS" >/dev/null)
  (cd "$WORK/b/icu" && CPPFLAGS=-DU_STATIC_IMPLEMENTATION "$s/configure" --host=$HOST \
     CC="$CC_W" CXX="$CXX_W" --with-cross-build="$WORK/b/icu-host" --prefix="$PREFIX" \
     --enable-static --disable-shared --with-data-packaging=static --disable-tests \
     --disable-samples --disable-extras --disable-tools >/dev/null &&
   make -j"$JOBS" >/dev/null && make install >/dev/null)
  # The names CMake's FindICU looks for.
  for n in uc:icuuc in:icuin dt:icudt; do
    [ -f "$PREFIX/lib/libsicu${n%%:*}.a" ] && cp "$PREFIX/lib/libsicu${n%%:*}.a" "$PREFIX/lib/lib${n#*:}.a"
  done
  true
}

build_qtbase-opensource-src() {
  # Debian's tarball lacks the tablet and SQLite sources.
  local s; s="$(source_dir qtbase-opensource-src)"
  rm -rf "$WORK/b/qtbase"; mkdir -p "$WORK/b/qtbase"
  (cd "$WORK/b/qtbase" && "$s/configure" -prefix "$PREFIX/qt" -opensource -confirm-license \
     -release -shared -platform linux-g++ -xplatform win32-g++ \
     -device-option CROSS_COMPILE=$HOST- -nomake examples -nomake tests \
     -opengl no -no-dbus -no-icu -no-openssl -no-fontconfig \
     -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-harfbuzz -qt-freetype \
     -no-sql-sqlite -no-sql-odbc -no-sql-psql -no-sql-mysql -no-feature-tabletevent \
     >/dev/null &&
   make -j"$JOBS" >/dev/null && make install >/dev/null)
}

build_qtsvg-opensource-src() {
  local s; s="$(source_dir qtsvg-opensource-src)"
  rm -rf "$WORK/b/qtsvg"; mkdir -p "$WORK/b/qtsvg"
  (cd "$WORK/b/qtsvg" && "$PREFIX/qt/bin/qmake" "$s" >/dev/null && make -j"$JOBS" >/dev/null &&
   make install >/dev/null)
}

for p in "${PACKAGES[@]}"; do
  [ -f "$WORK/stamps/$p" ] && continue
  start=$SECONDS
  set +e
  ( set -e; "build_$p" ) >"$LOGS/$p.log" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    echo "windows-deps: building $p failed; the end of $LOGS/$p.log:" >&2
    tail -40 "$LOGS/$p.log" >&2
    exit 1
  fi
  touch "$WORK/stamps/$p"
  echo "  $p: $((SECONDS - start)) s"
done

# The Linux Boost headers serve the Windows build as they are (only header
# libraries are used).
ln -sfn /usr/include/boost "$PREFIX/include/boost"
touch "$PREFIX/.complete"
rm -rf "$WORK"
echo "$PREFIX"
