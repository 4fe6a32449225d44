# quor_test_paths(TARGET NAME=path ...): gives TARGET the build's paths (build_paths.hpp) from a
# small object of its own, so that its other objects stay free of absolute paths and another
# checkout of the tree finds them in the compiler cache. NAME is one of the macros that
# tests/paths/build_paths.cpp reads.
function(quor_test_paths target)
  add_library(${target}_paths OBJECT ${PROJECT_SOURCE_DIR}/tests/paths/build_paths.cpp)
  target_compile_definitions(${target}_paths PRIVATE ${ARGN})
  target_link_libraries(${target} PRIVATE ${target}_paths)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/paths)
endfunction()
