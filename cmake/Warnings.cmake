# Every target of ours is built with the same strict warnings, as errors.
add_library(parlomat_warnings INTERFACE)
target_compile_options(parlomat_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wformat=2 -Werror)

# GCC's flow warnings fire inside Boost's headers in sanitizer builds: Asio's
# fences under ThreadSanitizer (-Wtsan), Beast's parser under
# AddressSanitizer (-Wmaybe-uninitialized). Neither is in code of ours.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  if(PARLOMAT_SANITIZE STREQUAL "thread")
    target_compile_options(parlomat_warnings INTERFACE -Wno-tsan)
  elseif(PARLOMAT_SANITIZE STREQUAL "address")
    target_compile_options(parlomat_warnings INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()

# Clang checks which lock each function of the daemon holds against the
# annotations of src/parlomat/base/thread_annotations.h (tools/test-all builds its
# ThreadSanitizer tree with Clang). Tests set up and read the daemon's record
# from their own thread without its locks, so they are not checked.
# -Wthread-safety-beta adds the lock order (ACQUIRED_BEFORE, ACQUIRED_AFTER):
# without it Clang 14 ignores those attributes.
add_library(parlomat_lock_analysis INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(parlomat_lock_analysis INTERFACE -Wthread-safety -Wthread-safety-beta)
endif()
