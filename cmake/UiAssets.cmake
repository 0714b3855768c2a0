# Embeds the web UI into vo_app: ui/dist when the UI has been built, otherwise
# the small checked-in fixture, as Brotli streams with the script hashes.
add_executable(vo_embed_assets "${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp")
target_link_libraries(vo_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

# Globbed with CONFIGURE_DEPENDS so a UI build appearing or changing re-runs this.
file(GLOB VO_UI_DIST_PROBE CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/ui/dist/index.html")
if(VO_UI_DIST_PROBE)
  set(VO_UI_DIST "${PROJECT_SOURCE_DIR}/ui/dist")
else()
  set(VO_UI_DIST "${PROJECT_SOURCE_DIR}/tests/fixtures/ui-dist")
  message(WARNING "ui/dist/index.html is missing: this build embeds the test fixture pages, not the web UI. "
                  "Do not ship it; scripts/build builds the UI first when its packages are installed.")
endif()
file(GLOB_RECURSE VO_UI_FILES CONFIGURE_DEPENDS "${VO_UI_DIST}/*")

set(VO_UI_ASSETS_CPP "${PROJECT_BINARY_DIR}/generated/vo_ui_assets.cpp")
add_custom_command(
  OUTPUT "${VO_UI_ASSETS_CPP}"
  COMMAND vo_embed_assets "${VO_UI_ASSETS_CPP}" "${VO_UI_DIST}"
  DEPENDS vo_embed_assets ${VO_UI_FILES}
  COMMENT "Embedding the web UI from ${VO_UI_DIST}"
  VERBATIM)
# Its own library: a generated source of vo_app would make every vo_app
# file (and every app test) wait until all the layers below are linked.
add_library(vo_ui_assets STATIC "${VO_UI_ASSETS_CPP}")
target_include_directories(vo_ui_assets PRIVATE "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(vo_app PRIVATE vo_ui_assets)
