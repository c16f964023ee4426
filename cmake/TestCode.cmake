# Test executables are many small files that each parse GoogleTest, the JSON
# library and spdlog again, and their speed matters little. Built a few
# files per translation unit and lightly optimised, they compile in about
# half the time. The code under test keeps the build type's flags.
function(parlomat_test_code target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${PARLOMAT_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 6)
  if(NOT PARLOMAT_SANITIZE)
    target_compile_options(${target} PRIVATE -Og -g1)
  endif()
endfunction()
