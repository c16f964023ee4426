# Debian's hardening, as a Debian package's build gets it: the compiler and
# linker flags that `dpkg-buildflags` gives with hardening=+all for the
# build's architecture (stack protector, _FORTIFY_SOURCE, -z relro -z now;
# GCC and Clang build position-independent executables by default on
# Debian, and CMAKE_POSITION_INDEPENDENT_CODE asks for them too).
# tools/make-debs turns it on for the packages, and checks what it gave.
option(PARLOMAT_DEBIAN_BUILDFLAGS "Compile and link with the flags of dpkg-buildflags, hardening=+all" OFF)
if(NOT PARLOMAT_DEBIAN_BUILDFLAGS)
  return()
endif()
if(NOT PARLOMAT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PARLOMAT_DEBIAN_BUILDFLAGS is for the packaged programs, not a sanitizer build")
endif()

find_program(PARLOMAT_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(host_arch arm64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE host_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
# Without the reproducible builds' -ffile-prefix-map and -fdebug-prefix-map,
# which are no hardening: the tests find their data beside their sources by
# __FILE__, and the crash handler's trace names the sources where they were
# built.
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
            DEB_HOST_ARCH=${host_arch}
            ${PARLOMAT_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE PARLOMAT_DEBIAN_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
message(STATUS "dpkg-buildflags (${host_arch}): ${PARLOMAT_DEBIAN_CPPFLAGS} ${PARLOMAT_DEBIAN_CXXFLAGS} | ${PARLOMAT_DEBIAN_LDFLAGS}")
separate_arguments(compile_flags UNIX_COMMAND "${PARLOMAT_DEBIAN_CPPFLAGS} ${PARLOMAT_DEBIAN_CXXFLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${PARLOMAT_DEBIAN_LDFLAGS}")
add_compile_options(${compile_flags})
add_link_options(${link_flags})
