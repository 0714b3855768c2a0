# One static library per layer, linking exactly what it includes:
#
#   vo_layer(vo_db db
#     LAYERS  vo_foundation                  # layers its files include
#     PUBLIC  nlohmann_json::nlohmann_json   # outside libraries its headers include
#     PRIVATE PkgConfig::SQLITE3)            # outside libraries only its sources include
#
# Sources are every .cpp under src/<dir>. A layer must have sources: declare
# it in the same commit that adds its folder.
#
# The sources compile in unity batches (VO_UNITY_BUILD, VO_SRC_UNITY_BATCH), so a
# file's own helpers, in its anonymous namespace or `static`, get names that no
# other file of the layer uses in the same namespace (log targets are
# k<File>Target); outside namespaces are spelt from the root (`::quarn::core`)
# inside `vo::`, and a C library's struct that a namespace of ours shares a name
# with likewise (`::archive*`). Check a new file against every pairing at once in
# a build folder configured with -DVO_SRC_UNITY_BATCH=0.
set(VO_ALL_LAYERS "")

# The precompiled header the layers' unity batches share: the standard
# headers, fmt and nlohmann/json that nearly every batch includes, and the
# declaration that nlohmann's heaviest templates are compiled once, in
# foundation/json/nlohmann_instances.cpp. A file-by-file build
# (-DVO_UNITY_BUILD=OFF) goes without it, so that it still proves every file
# includes what it uses. A layer with a pch.hpp of its own in its folder uses
# that instead.
set(VO_LAYER_PCH
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <expected> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <system_error> <thread> <tuple>
  <utility> <variant> <vector> <fmt/format.h> [["foundation/json/nlohmann_instances.hpp"]])
if(VO_UNITY_BUILD)
  file(WRITE "${PROJECT_BINARY_DIR}/layer_pch_owner.cpp" "// Owns the layers' precompiled header.\n")
  add_library(vo_layer_pch OBJECT "${PROJECT_BINARY_DIR}/layer_pch_owner.cpp")
  target_include_directories(vo_layer_pch PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(vo_layer_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(vo_layer_pch PRIVATE ${VO_LAYER_PCH})
endif()

function(vo_layer name dir)
  cmake_parse_arguments(L "" "" "LAYERS;PUBLIC;PRIVATE" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vo_layer(${name}): unexpected arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       "${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp" "${PROJECT_SOURCE_DIR}/src/${dir}/*.c")
  # Nested layers (quarn/core inside quarn) are globbed by their own call.
  foreach(other IN LISTS VO_NESTED_LAYER_DIRS)
    if(NOT other STREQUAL dir AND other MATCHES "^${dir}/")
      list(FILTER srcs EXCLUDE REGEX "/src/${other}/")
    endif()
  endforeach()
  if(NOT srcs)
    message(FATAL_ERROR "vo_layer(${name}): no sources under src/${dir}")
  endif()
  foreach(layer IN LISTS L_LAYERS)
    if(NOT layer IN_LIST VO_ALL_LAYERS)
      message(FATAL_ERROR "vo_layer(${name}): ${layer} is not a layer declared before it")
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  if(VO_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VO_SRC_UNITY_BATCH})
    # Meant for types in headers; every file of a batch looks like one.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  # A section per function lets the executable's link place the functions an
  # idle run uses side by side (cmake/startup-order.txt).
  target_compile_options(${name} PRIVATE -ffunction-sections)
  target_link_libraries(${name} PUBLIC ${L_LAYERS} ${L_PUBLIC} PRIVATE ${L_PRIVATE})
  if(EXISTS "${PROJECT_SOURCE_DIR}/src/${dir}/pch.hpp")
    target_precompile_headers(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src/${dir}/pch.hpp")
  elseif(VO_UNITY_BUILD)
    target_precompile_headers(${name} REUSE_FROM vo_layer_pch)
  endif()
  set(VO_ALL_LAYERS ${VO_ALL_LAYERS} ${name} PARENT_SCOPE)
  set_property(GLOBAL PROPERTY VO_LAYER_DIR_${name} "${dir}")
endfunction()

# Tests of one layer: every .cpp under tests/<dir> (but not its tools/ folder)
# makes one gtest binary; every .cpp in tests/<dir>/tools is a helper program
# placed in ${VO_TOOLS_DIR} for tests to run. Each links the layer and what
# its own files include besides:
#
#   vo_layer_tests(vo_db LIBS PkgConfig::SQLITE3 TOOL_LIBS ...)
function(vo_layer_tests name)
  cmake_parse_arguments(T "" "" "LIBS;TOOL_LIBS" ${ARGN})
  get_property(dir GLOBAL PROPERTY VO_LAYER_DIR_${name})
  if(NOT dir)
    message(FATAL_ERROR "vo_layer_tests(${name}): not a layer")
  endif()
  set_property(GLOBAL PROPERTY VO_LAYER_TESTED_${name} TRUE)
  set(tdir "${PROJECT_SOURCE_DIR}/tests/${dir}")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${tdir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/tools/")
  foreach(other IN LISTS VO_NESTED_LAYER_DIRS)
    if(NOT other STREQUAL dir AND other MATCHES "^${dir}/")
      list(FILTER srcs EXCLUDE REGEX "/tests/${other}/")
    endif()
  endforeach()
  file(GLOB tools CONFIGURE_DEPENDS "${tdir}/tools/*.cpp")
  # A layer's tests wait only for its own tools: waiting for all of them would
  # hold every test's compiling until the last layer is linked.
  add_custom_target(${name}_test_tools)
  add_dependencies(vo_test_tools ${name}_test_tools)
  foreach(tool IN LISTS tools)
    get_filename_component(tool_name "${tool}" NAME_WE)
    add_executable(${tool_name} "${tool}")
    target_link_libraries(${tool_name} PRIVATE ${name} ${T_TOOL_LIBS})
    vo_test_code(${tool_name} WITHOUT_PCH)
    set_target_properties(${tool_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${VO_TOOLS_DIR}")
    add_dependencies(${name}_test_tools ${tool_name})
  endforeach()
  if(srcs)
    # The sources compile in an object library of their own: a dependency on
    # the tools (which link the whole layer) would otherwise hold back every
    # compile until the layer is linked; only the test binary waits for them.
    add_library(${name}_test_objs OBJECT ${srcs})
    target_link_libraries(${name}_test_objs PRIVATE ${name} vo_test_support GTest::gtest ${T_LIBS})
    vo_test_code(${name}_test_objs UNITY)
    # Each runs with a home of its own (tests/process_home.cpp), never the user's.
    add_executable(${name}_tests $<TARGET_OBJECTS:${name}_test_objs>)
    target_link_libraries(${name}_tests PRIVATE vo_process_home ${name} vo_test_support GTest::gtest_main ${T_LIBS})
    add_dependencies(${name}_tests ${name}_test_tools)
    vo_discover_test_suites(${name} ${name}_tests)
  endif()
endfunction()
