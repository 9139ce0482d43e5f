# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (POSIX threads,
# so std::thread and std::mutex work). Libraries are looked for only in the
# toolchain's own folder and in the prefix built by windows-deps.sh, named by
# ORVANE_WINDOWS_PREFIX, never among this machine's Linux libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 $ENV{ORVANE_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian's zlib package has an import library but no DLL beside it: every
# link takes the static archive that windows-deps.sh copies into the prefix.
set(ZLIB_LIBRARY "$ENV{ORVANE_WINDOWS_PREFIX}/lib/libz.a" CACHE FILEPATH "")
set(ZLIB_LIBRARY_RELEASE "$ENV{ORVANE_WINDOWS_PREFIX}/lib/libz.a" CACHE FILEPATH "")
set(ZLIB_INCLUDE_DIR "$ENV{ORVANE_WINDOWS_PREFIX}/include" CACHE PATH "")
