# Sources that still warn while their owners' rework is in flight: they build
# with the warnings shown but not fatal. Each entry goes once its file builds
# clean; an empty list leaves every warning fatal.
set(VO_WARNING_EXCEPTIONS
  # GCC 12 reports a null dereference inside std::vector::insert and
  # std::get_if readers once TomlError::add_key and the EnvValue accessors are
  # inlined; the TOML layer's own rework settles these.
  src/quarn/package/env_value.cpp
  src/quarn/package/operators.cpp
  src/quarn/package/scripts.cpp
  src/quarn/core/project/lock_file.cpp
  tests/quarn/package/scripts_test.cpp
  tests/quarn/package/stage_test.cpp
  tests/quarn/package/toml_reader_test.cpp
  tests/quarn/package/tools/manifest-probe.cpp
  # A byte loop over char; the web-service transport is being hardened.
  src/api/transport.cpp
)

if(VO_WERROR AND VO_WARNING_EXCEPTIONS)
  list(TRANSFORM VO_WARNING_EXCEPTIONS PREPEND "${PROJECT_SOURCE_DIR}/")
  set(dirs "${PROJECT_SOURCE_DIR}/src")
  if(VO_BUILD_TESTS)
    list(APPEND dirs "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/bench")
  endif()
  set_source_files_properties(${VO_WARNING_EXCEPTIONS} DIRECTORY ${dirs} PROPERTIES COMPILE_OPTIONS -Wno-error)
endif()
