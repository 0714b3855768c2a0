# Every outside library comes from Debian's packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# libcurl is opened on the first call into it (src/foundation/net/curl_library.cpp),
# not linked: the layers take its headers only. Linked, it and the TLS and
# protocol libraries it needs would load into every run, online or not.
set_target_properties(PkgConfig::CURL PROPERTIES INTERFACE_LINK_LIBRARIES "" INTERFACE_LINK_OPTIONS "")
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# GModule asks every program to export all its symbols (for GtkBuilder's signal
# lookup, which nothing here uses). Exported, the executable's thousands of
# symbols sit first in every library's symbol lookup and in memory.
get_target_property(VO_WEBKIT_LINK_OPTIONS PkgConfig::WEBKIT INTERFACE_LINK_OPTIONS)
list(REMOVE_ITEM VO_WEBKIT_LINK_OPTIONS "-Wl,--export-dynamic")
set_target_properties(PkgConfig::WEBKIT PROPERTIES INTERFACE_LINK_OPTIONS "${VO_WEBKIT_LINK_OPTIONS}")
pkg_check_modules(AYATANA REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
# Their -pthread compile flag only defines _REENTRANT, which glibc ignores
# when _GNU_SOURCE is set (g++ always sets it); but gcc refuses a precompiled
# header built without that macro, so the flag would keep these libraries'
# users off the shared ones. Linking still gets -pthread where they ask it.
foreach(lib GTK WEBKIT AYATANA APPINDICATOR VIPS)
  get_target_property(options PkgConfig::${lib} INTERFACE_COMPILE_OPTIONS)
  if(options)
    list(REMOVE_ITEM options "-pthread")
    set_target_properties(PkgConfig::${lib} PROPERTIES INTERFACE_COMPILE_OPTIONS "${options}")
  endif()
endforeach()

if(VO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()
