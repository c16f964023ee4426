# Cross build for the speaker's 64-bit ARM board with Debian's cross compiler
# (g++-aarch64-linux-gnu) against Debian's arm64 multiarch -dev packages, which
# install beside the host's own under /usr/lib/aarch64-linux-gnu.
#
#   cmake -S . -B build-aarch64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(PARLOMAT_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${PARLOMAT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PARLOMAT_CROSS_TRIPLET}-g++)

# Multiarch: every search for a library or a package configuration looks in
# the aarch64 directories only, never in the host's x86_64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE ${PARLOMAT_CROSS_TRIPLET})

# The host's pkg-config would report the host's libraries (FindCURL asks it
# first); point it at the arm64 .pc files and the architecture-free ones.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${PARLOMAT_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# qemu-user runs the tests and the daemon with the loader and libraries of
# the multiarch arm64 packages (libc6:arm64 comes with the -dev packages), the
# same set as on the board. Not with "-L /usr/aarch64-linux-gnu": that takes
# the cross compiler's older loader there but the multiarch libc.so.6, and
# the mismatched pair hangs in the first thread start.
find_program(PARLOMAT_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(PARLOMAT_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PARLOMAT_QEMU_AARCH64})
endif()
