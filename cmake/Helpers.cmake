# gw_link_allocator(target): programs link mimalloc first so every allocation of the process, the
# core library's included, goes through it, with our C++ allocation functions over it (they throw
# std::bad_alloc where mimalloc's own abort). Sanitizer builds keep the sanitizer's allocator.
function(gw_link_allocator target)
  if(NOT GW_SANITIZE AND NOT GW_TSAN AND NOT GW_FUZZ)
    target_link_libraries(${target} PRIVATE gw_allocator mimalloc)
  endif()
endfunction()

# gw_add_unit_tests(name SOURCES... LIBS... [THREADED regex]): one GoogleTest binary registered with
# ctest (label unit). Tests whose full name matches THREADED run threads against each other: they carry
# the label `tsan` as well, which is how the ThreadSanitizer leg picks them (ctest -L tsan), and their
# program joins the target gw_tsan_programs, which builds what that leg runs.
function(gw_add_unit_tests name)
  cmake_parse_arguments(T "" "THREADED" "SOURCES;LIBS" ${ARGN})
  if(NOT GW_BUILD_TESTS OR NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} TEST_LIST ${name}_TESTS)
  if(T_THREADED)
    # Runs in ctest after the discovered tests are defined (the list variable comes from them).
    set(_labels ${CMAKE_CURRENT_BINARY_DIR}/${name}_threaded.cmake)
    file(WRITE ${_labels} "foreach(_t IN LISTS ${name}_TESTS)\n"
                          "  if(_t MATCHES [==[${T_THREADED}]==])\n"
                          "    set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"unit;tsan\")\n"
                          "  endif()\n"
                          "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels})
    if(NOT TARGET gw_tsan_programs)
      add_custom_target(gw_tsan_programs)
    endif()
    add_dependencies(gw_tsan_programs ${name})
  endif()
endfunction()
