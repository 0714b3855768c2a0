# Run by ctest (see TestSuites.cmake): one test per suite of VO_SUITES_EXE.
# The list is written to VO_SUITES_OUT and read back from there while the
# binary and this file are unchanged.
if(NOT EXISTS "${VO_SUITES_EXE}")
  add_test("${VO_SUITES_LAYER}.NOT_BUILT" "${VO_SUITES_EXE}")
  return()
endif()
if(NOT EXISTS "${VO_SUITES_OUT}" OR "${VO_SUITES_EXE}" IS_NEWER_THAN "${VO_SUITES_OUT}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${VO_SUITES_OUT}")
  execute_process(COMMAND "${VO_SUITES_EXE}" --gtest_list_tests
                  OUTPUT_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 60)
  if(NOT listed EQUAL 0)
    # A binary that cannot list its tests still runs as one test, so the failure shows.
    add_test("${VO_SUITES_LAYER}.LIST_FAILED" "${VO_SUITES_EXE}" --gtest_color=no)
    return()
  endif()
  set(lines "")
  string(REPLACE "\n" ";" listing "${listing}")
  foreach(line IN LISTS listing)
    # Suite lines start in the first column and end with a dot (a typed or
    # parameterised suite adds a "  # TypeParam = ..." comment).
    if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
      set(suite "${CMAKE_MATCH_1}")
      # A suite whose subject is answering in time under a load it makes
      # itself runs alone: the other suites' load is not the one it measures.
      set(extra "")
      if(suite MATCHES "UnderLoad")
        set(extra " RUN_SERIAL TRUE")
      elseif(VO_SUITES_LAYER STREQUAL "vo_app")
        # The application's own suites each run the program with an X server,
        # and most a WebKit driver with its web and network processes: each
        # counts as two of ctest's parallel slots, so a parallel run does not
        # start more of them than the machine can serve in their time limits.
        set(extra " PROCESSORS 2")
      endif()
      string(APPEND lines
        "add_test([==[${VO_SUITES_LAYER}.${suite}]==] [==[${VO_SUITES_EXE}]==] [==[--gtest_filter=${suite}.*]==] --gtest_color=no)\n"
        "set_tests_properties([==[${VO_SUITES_LAYER}.${suite}]==] PROPERTIES LABELS ${VO_SUITES_LAYER} TIMEOUT 600${extra})\n")
    endif()
  endforeach()
  file(WRITE "${VO_SUITES_OUT}" "${lines}")
endif()
include("${VO_SUITES_OUT}")
