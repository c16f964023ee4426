# Every target of ours is built with the same strict warnings, as errors.
add_library(parlomat_warnings INTERFACE)
target_compile_options(parlomat_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wformat=2 -Werror)
