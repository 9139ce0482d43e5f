# Works out the Debian packages that the program's binaries link against,
# with the versions they need, and writes them as one Depends list to OUT.
# CPack's own detection reads file names from `file`'s output in the C
# locale, where the main program's Chinese name comes out mangled, so the
# build asks dpkg-shlibdeps itself.
#   cmake -DSHLIBDEPS=... -DOUT=... -DWORK=... "-DBINARIES=a;b;c" -P shlib_depends.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/debian")
file(WRITE "${WORK}/debian/control" "Source: orvane\n\nPackage: orvane\nArchitecture: any\n")
execute_process(COMMAND "${SHLIBDEPS}" --ignore-missing-info -O ${BINARIES}
                WORKING_DIRECTORY "${WORK}"
                OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "dpkg-shlibdeps failed: ${_err}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" _depends "${_out}")
file(WRITE "${OUT}" "${_depends}")
file(REMOVE_RECURSE "${WORK}")
