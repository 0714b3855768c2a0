/*
 * Checks the path from a manifest's script entry to the environment its process runs in.
 * script_request reads the entry, prepare_script_env installs uv, resolves requirements and
 * creates or reuses a venv as needed, and the returned handle's apply_to edits the child's
 * environment. The fixture's fake uv records its runs, so the tests can tell which steps were
 * taken and which were skipped. The plain TEST cases need no uv at all.
 */
#include "python_fixture.hpp"

#include "foundation/process/run_process.hpp"
#include "quarn/core/python/script_env.hpp"
#include "quarn/core/python/venv.hpp"
#include "quarn/package/manifest.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace py = quarn::core::python;
using python_test::PythonEnvTest;
using Request = py::script_env::ScriptRequest;
namespace fs = std::filesystem;

TEST(ScriptRequest, ReadsTheManifestEntry) {
    auto m = quarn::package::manifest::parse_manifest_str(R"([package]
path = "acme/p"
name = "P"
version = "1.0.0"

[scripts]
plain = "python run.py"
tool = { cmd = "python tool.py", python = "3.11", requirements = ["rich>=13"] }
)");
    ASSERT_TRUE(m) << m.error().message();
    const auto* plain = m->scripts.entries.find("plain");
    const auto* tool = m->scripts.entries.find("tool");
    ASSERT_TRUE(plain && tool);
    EXPECT_FALSE(py::script_env::script_request(*plain).table_form);
    const auto request = py::script_env::script_request(*tool);
    EXPECT_TRUE(request.table_form);
    EXPECT_EQ(request.python, "3.11");
    EXPECT_EQ(request.requirements, std::vector<std::string>{"rich>=13"});
}

TEST_F(PythonEnvTest, ScriptsWithoutPythonNeedsTouchNothing) {
    // The first request has needs but is not in table form, and the second is in table form but
    // has no needs. Either condition alone is enough to get an empty handle.
    for (const auto& request : {Request{false, "3.11", {"rich"}}, Request{true, std::nullopt, {}}}) {
        auto handle = py::script_env::prepare_script_env(request);
        ASSERT_TRUE(handle) << handle.error().chain();
        EXPECT_EQ(*handle, py::ScriptEnvHandle{});
        vo::foundation::process::Environment env{{"A", "1"}};
        handle->apply_to(env);
        EXPECT_EQ(env, (vo::foundation::process::Environment{{"A", "1"}}));
    }
    // Not even the root folder appears, so uv was neither downloaded nor set up.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(PythonEnvTest, ScriptWithPythonAndNoRequirementsGetsTheSharedEmptyVenv) {
    vo::test::FakeUvReleaseHost host(vo::test::fake_uv_release_archive());
    py::set_uv_download_source({.base_url = host.base_url()});
    auto handle = py::script_env::prepare_script_env({true, "3.11", {}});
    ASSERT_TRUE(handle) << handle.error().chain();
    // The folder name is the hash of a set with no packages and Python 3.11, so it is the same for
    // every script with those needs.
    const auto venv = venvs() / "e50c037506a2ef36";
    EXPECT_EQ(handle->bin_dir, venv / "bin");
    EXPECT_EQ(handle->env, (std::map<std::string, std::string>{{"VIRTUAL_ENV", venv.string()}}));
    // With nothing to resolve, the compile step is skipped and only the venv is created.
    EXPECT_EQ(count("pip compile"), 0u);
    EXPECT_EQ(count("venv"), 1u);

    // The child finds the venv's python first on its PATH.
    vo::foundation::process::Environment env{{"PATH", "/usr/bin:/bin"}};
    handle->apply_to(env);
    EXPECT_EQ(env.at("PATH"), (venv / "bin").string() + ":/usr/bin:/bin");
    // A real shell does the lookup, which proves that the edited environment works for a child
    // process and not just that the map holds the right text.
    auto run = vo::foundation::process::run(
        {.program = "/bin/sh", .args = {"-c", "command -v python; echo \"$VIRTUAL_ENV\""}, .env = env});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, fmt::format("{}\n{}\n", (venv / "bin" / "python").string(), venv.string()));

    // Every such script shares it.
    ASSERT_TRUE(py::script_env::prepare_script_env({true, "3.11", {}}));
    // Still one: the second call found the existing folder by its hash and did not run uv venv
    // again.
    EXPECT_EQ(count("venv"), 1u);
}

TEST_F(PythonEnvTest, ScriptRequirementsAreResolvedForTheirPython) {
    vo::test::install_fake_uv(home.home());
    home.set_env("FAKE_UV_PINS", "PySide6==6.6.1");
    auto handle = py::script_env::prepare_script_env({true, std::nullopt, {"PySide6>=6.6"}});
    ASSERT_TRUE(handle) << handle.error().chain();
    // Run 0 comes before the resolve, so the compile is run 1. Its argument 4 is the Python
    // version, which shows that a request without one is resolved for 3.11.
    const auto compile = runs().at(1);
    EXPECT_EQ(compile.args.at(0), "pip");
    EXPECT_EQ(compile.args.at(4), "3.11");
    const auto venv = handle->bin_dir->parent_path();
    // The hash is taken over the resolved pins with normalised names: the request said
    // "PySide6>=6.6", but the set holds "pyside6" at "6.6.1".
    EXPECT_EQ(venv.filename(), (py::ResolvedDependencySet{{{"pyside6", "6.6.1"}}, {3, 11, std::nullopt}}.hash()));
    EXPECT_TRUE(fs::is_directory(venv / "lib" / "python3.11" / "site-packages" / "pyside6-6.6.1.dist-info"));

    // 3.11.0 is another set, so another venv; blank-only requirements pin nothing.
    auto patch = py::script_env::ensure_script_venv("3.11.0", std::vector<std::string>{" ", ""});
    ASSERT_TRUE(patch) << patch.error().chain();
    EXPECT_EQ(patch->filename(), (py::ResolvedDependencySet{{}, {3, 11, 0}}.hash()));
    EXPECT_NE(patch->filename(), "e50c037506a2ef36");
}

TEST_F(PythonEnvTest, ScriptEnvFailures) {
    vo::test::FakeUvReleaseHost host(vo::test::fake_uv_release_archive());
    py::set_uv_download_source({.base_url = host.base_url()});
    // A bad version text is reported after uv is installed.
    auto bad = py::script_env::prepare_script_env({true, "three", {}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "Invalid Python version 'three': not a numeric component: invalid digit found in string");
    EXPECT_TRUE(fs::exists(root() / "tools" / "uv"));

    home.set_env("FAKE_UV_FAIL", "pip compile");
    home.set_env("FAKE_UV_STDERR", "boom");
    auto failed = py::script_env::prepare_script_env({true, "3.11", {"rich"}});
    ASSERT_FALSE(failed);
    // The error carries the context text and uv's stderr in place of the command line that failed.
    EXPECT_EQ(failed.error().message(), "Failed to resolve script requirements: boom");
}

TEST(ScriptEnvHandle, ApplyPutsTheBinFolderFirst) {
    vo::test::TempHome home;
    const py::ScriptEnvHandle handle{"/r/venvs/h/bin", {{"VIRTUAL_ENV", "/r/venvs/h"}}};
    using Env = vo::foundation::process::Environment;
    struct Case {
        std::string name;
        std::optional<std::string> process_path;
        Env before;
        Env after;
    };
    // PATH in the map wins over the process's own, which is used only when the map has no entry.
    // An empty entry counts as present: there is no fallback and no trailing colon, which a shell
    // would read as the current folder. An older VIRTUAL_ENV is replaced and unrelated keys are
    // kept.
    const Case cases[] = {
        {"map PATH",
         "/opt/bin",
         {{"PATH", "/usr/bin"}, {"VIRTUAL_ENV", "/old"}, {"K", "v"}},
         {{"PATH", "/r/venvs/h/bin:/usr/bin"}, {"VIRTUAL_ENV", "/r/venvs/h"}, {"K", "v"}}},
        {"process PATH", "/opt/bin", {}, {{"PATH", "/r/venvs/h/bin:/opt/bin"}, {"VIRTUAL_ENV", "/r/venvs/h"}}},
        {"no PATH", std::nullopt, {}, {{"PATH", "/r/venvs/h/bin"}, {"VIRTUAL_ENV", "/r/venvs/h"}}},
        {"empty PATH", "/opt/bin", {{"PATH", ""}}, {{"PATH", "/r/venvs/h/bin"}, {"VIRTUAL_ENV", "/r/venvs/h"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A nullopt here leaves the process without a PATH, which the "no PATH" case depends on.
        home.set_env("PATH", c.process_path);
        Env env = c.before;
        handle.apply_to(env);
        EXPECT_EQ(env, c.after);
    }
}
