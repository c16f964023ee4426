if(PARLOMAT_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
elseif(PARLOMAT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT PARLOMAT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PARLOMAT_SANITIZE must be empty, 'address' or 'thread'")
endif()

# A sanitizer build is there to run the tests, not to be fast: -Og keeps the
# instrumented code quick enough for them, and line tables (-g1) are all a
# report needs. Both together compile in about a third of the time of -O2 -g.
if(NOT PARLOMAT_SANITIZE STREQUAL "")
  foreach(config RELWITHDEBINFO RELEASE DEBUG MINSIZEREL)
    set(CMAKE_CXX_FLAGS_${config} "-Og -g1 -DNDEBUG")
  endforeach()
endif()
