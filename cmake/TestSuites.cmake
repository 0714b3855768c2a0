# Registers each gtest suite of a test binary as its own ctest test, named
# <layer>.<suite> and labelled <layer>, so `ctest -j` spreads a layer's suites
# over the cores and `ctest -R <layer>` or `ctest -L <layer>` still runs one
# layer. A suite, not a single test, is the unit: suites that share one
# running application (SetUpTestSuite) keep sharing it.
#
# The suites are listed when ctest starts (the binary answers
# --gtest_list_tests), so building never runs a test binary.
set(VO_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/AddTestSuites.cmake")

function(vo_discover_test_suites layer target)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(VO_SUITES_LAYER \"${layer}\")
set(VO_SUITES_EXE \"$<TARGET_FILE:${target}>\")
set(VO_SUITES_OUT \"${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake\")
include(\"${VO_SUITES_SCRIPT}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
