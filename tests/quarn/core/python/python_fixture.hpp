/*
 * Gives each test an isolated home and log, plus shorthands for the paths under .quarn and for the
 * runs recorded by the fake uv. Tests that need uv either install the fake one or point the
 * download source at a local host; otherwise a download attempt fails.
 */
#pragma once
// A temp home for Python-environment tests, with the process-wide uv state
// (download source, installed Python versions) reset around each test.

#include "quarn/core/python/uv.hpp"

#include "support/fake_uv.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace python_test {

namespace fs = std::filesystem;

class PythonEnvTest : public ::testing::Test {
protected:
    PythonEnvTest() : log(home.root() / "logs") { reset(); }
    // Runs before the members are destroyed and keeps a test's source and version list from
    // leaking into later tests in the same process.
    ~PythonEnvTest() override { reset(); }

    static void reset() {
        quarn::core::python::set_uv_download_source({.base_url = "http://127.0.0.1:9"});
        // The list lives in the process, not in the home, so a version recorded by one test would
        // make the next skip an install its fresh home needs.
        auto& installed = quarn::core::python::installed_python_versions();
        std::lock_guard lock(installed.mutex);
        installed.versions.clear();
    }

    [[nodiscard]] fs::path root() const { return home.home() / ".quarn"; }
    [[nodiscard]] fs::path venvs() const { return root() / "venvs"; }
    [[nodiscard]] std::vector<vo::test::FakeUvRun> runs() const {
        return vo::test::read_fake_uv_log(vo::test::fake_uv_log(home.home()));
    }
    [[nodiscard]] std::size_t count(std::string_view prefix) const { return vo::test::count_runs(runs(), prefix); }

    static std::string read(const fs::path& p) { return vo::test::read_file(p); }
    static void write(const fs::path& p, std::string_view bytes) { vo::test::write_file(p, bytes); }

    // Must stay declared before log, whose constructor takes a folder inside it; members are built
    // in declaration order.
    vo::test::TempHome home;
    vo::test::LogCapture log;
};

}  // namespace python_test
