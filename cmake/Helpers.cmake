# gw_link_allocator(target): programs link mimalloc first so every allocation of the process, the
# core library's included, goes through it, with our C++ allocation functions over it (they throw
# std::bad_alloc where mimalloc's own abort). Sanitizer builds keep the sanitizer's allocator.
function(gw_link_allocator target)
  if(NOT GW_SANITIZE AND NOT GW_TSAN AND NOT GW_FUZZ)
    target_link_libraries(${target} PRIVATE gw_allocator mimalloc)
  endif()
endfunction()

# gw_add_unit_tests(name SOURCES... LIBS...): one GoogleTest binary registered with ctest (label unit).
function(gw_add_unit_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT GW_BUILD_TESTS OR NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
