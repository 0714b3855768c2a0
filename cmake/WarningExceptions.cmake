# Sources that still warn while their owners' rework is in flight: they build
# with the warnings shown but not fatal. Each entry goes once its file builds
# clean; an empty list leaves every warning fatal.
set(VO_WARNING_EXCEPTIONS)

if(VO_WERROR AND VO_WARNING_EXCEPTIONS)
  list(TRANSFORM VO_WARNING_EXCEPTIONS PREPEND "${PROJECT_SOURCE_DIR}/")
  set(dirs "${PROJECT_SOURCE_DIR}/src")
  if(VO_BUILD_TESTS)
    list(APPEND dirs "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/bench")
  endif()
  set_source_files_properties(${VO_WARNING_EXCEPTIONS} DIRECTORY ${dirs} PROPERTIES COMPILE_OPTIONS -Wno-error)
endif()
