# The fuzz build (tools/fuzz, clang only): libFuzzer's coverage and ASan+UBSan
# on every target of the tree, so that the fuzzer sees the edges of the code
# under test, not only those of its harness, and a fault there is caught where
# it happens. Only the fuzz targets link libFuzzer itself (fuzz/). Without
# it the fuzz targets replay their corpora as tests.
option(PARLOMAT_FUZZ "Build the fuzz targets with libFuzzer (clang only)" OFF)

if(PARLOMAT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PARLOMAT_FUZZ needs clang (tools/fuzz uses clang++-14)")
  endif()
  if(NOT PARLOMAT_SANITIZE STREQUAL "")
    message(FATAL_ERROR "PARLOMAT_FUZZ brings its own sanitizers: leave PARLOMAT_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
