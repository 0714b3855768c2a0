/*
 * Checks the life of a package hook: which scripts count as hooks, how one is run, how its JSON
 * output is read, and how the variables it prints are merged into a launch environment. The
 * parsing and merging tests call those steps directly, while the others install small shell
 * packages in a temp store and run them as real processes. The last two tests drive the whole
 * prepare step over a project's dependencies, where a hook that fails is logged and the launch
 * goes on.
 */
#include "commands/quarn/hooks/hooks.hpp"
#include "commands/quarn/access.hpp"
#include "hook_packages.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace hooks = vo::commands::quarn::hooks;
using vo::foundation::EnvVarMethod;
using vo::test::install_hook_package;
using vo::test::read_file;
using vo::test::write_file;

// Flattens either outcome to one string so a table row can hold it. A success with no variables
// gives "", which no error can give, since an error has at least its code and a colon.
std::string render(const std::expected<hooks::HookEnv, vo::model::AppError>& r) {
    if (!r) return fmt::format("{}: {}", vo::model::to_string(r.error().code), r.error().message);
    std::string out;
    for (const auto& [name, var] : *r)
        out += fmt::format("{}={}({}) ", name, var.value, vo::foundation::to_string(var.method));
    return out;
}

quarn::package::PackageManifest manifest_of(const fs::path& root) {
    auto m = quarn::package::PackageManifest::from_path(root / "quarn.toml");
    EXPECT_TRUE(m) << m.error().message();
    return *m;
}

// The output must be a JSON object or array. envVars and env_vars name the same field, so giving
// both is a duplicate, whereas a name repeated inside the map keeps its last value: "A" as "1"
// then "2" gives 2. An array is read by position, with the variable map as its first element. A
// plain string value or a null method means set, and method names are case-sensitive.
TEST(HookOutput, ReadsVariableOverridesAndRefusesWhatIsNotThem) {
    struct Case {
        std::string_view output;
        std::string want;
    };
    // Longer than the 200 characters an error may quote, so the cut has to fall inside the run of
    // x.
    const std::string long_tail(300, 'x');
    const Case cases[] = {
        {"", ""},
        {R"({"env": {"A": "1"}})", ""},
        {R"({"envVars": {"A": "1", "B": {"value": "/b", "method": "prepend"}, "C": {"value": "c", "method": null}}})",
         "A=1(set) B=/b(prepend) C=c(set) "},
        {R"({"env_vars": {"A": "1", "A": "2"}, "other": 3})", "A=2(set) "},
        {R"([{"A": {"value": "x", "method": "append"}}])", "A=x(append) "},
        {"[]", ""},
        {R"({"envVars": {"A": "1"}, "env_vars": {}})",
         "package_error: vo_setup produced invalid JSON: duplicate field `envVars` at line 1 column 39 (got: "
         "\"{\\\"envVars\\\": {\\\"A\\\": \\\"1\\\"}, \\\"env_vars\\\": {}}\")"},
        {R"({"envVars": {"A": 5}})",
         "package_error: vo_setup produced invalid JSON: data did not match any variant of untagged enum "
         "WireEnvValue at line 1 column 20 (got: \"{\\\"envVars\\\": {\\\"A\\\": 5}}\")"},
        {R"({"envVars": {"A": {"value": "x", "method": "Prepend"}}})",
         "package_error: vo_setup env var 'A' has invalid method 'Prepend' (expected set | prepend | append)"},
        {R"(5)",
         "package_error: vo_setup produced invalid JSON: invalid type: integer `5`, expected struct WireSetupOutput "
         "at line 1 column 1 (got: \"5\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(render(hooks::parse_hook_env(c.output, "vo_setup")), c.want);
    }

    // A log line after the JSON is not JSON, and the quote shows at most 200 characters.
    const std::string noisy = "{\"envVars\": {}}\nrunning " + long_tail;
    const auto refused = render(hooks::parse_hook_env(noisy, "vo_setup"));
    EXPECT_TRUE(refused.starts_with("package_error: vo_setup produced invalid JSON: trailing characters at line 2"))
        << refused;
    // Skips the 7 characters of (got: " so that what remains starts at the quoted output.
    const auto got = refused.substr(refused.find("(got: \"") + 7);
    // The limit counts characters before escaping: the JSON is 15, the newline 1 and "running " 8,
    // which makes 24 and leaves room for 176 of the 300 x's. The added backslashes do not count.
    EXPECT_EQ(got, R"({\"envVars\": {}}\nrunning )" + std::string(200 - 24, 'x') + "\")");
}

TEST(HookMerge, CombinesWithTheMapFirstThenTheProgramsEnvironment) {
    ::setenv("VO_HOOK_TEST_OWN", "own", 1);
    ::unsetenv("VO_HOOK_TEST_NONE");
    // Four starting points: a name in the map, one only in the process environment, one in
    // neither, and one in the map but empty.
    hooks::Environment env{{"IN_MAP", "map"}, {"EMPTY", ""}};
    hooks::merge_hook_env_into(env, "IN_MAP", "x", EnvVarMethod::Prepend);
    hooks::merge_hook_env_into(env, "VO_HOOK_TEST_OWN", "y", EnvVarMethod::Append);
    hooks::merge_hook_env_into(env, "VO_HOOK_TEST_NONE", "z", EnvVarMethod::Prepend);
    hooks::merge_hook_env_into(env, "EMPTY", "e", EnvVarMethod::Append);
    // A colon is written only between two non-empty parts. IN_MAP becomes "x:map", but a missing
    // or empty old value gives plain "z" or "e", because a stray colon would add an empty entry to
    // a path list.
    EXPECT_EQ(env,
              (hooks::Environment{
                  {"EMPTY", "e"}, {"IN_MAP", "x:map"}, {"VO_HOOK_TEST_NONE", "z"}, {"VO_HOOK_TEST_OWN", "own:y"}}));
    ::unsetenv("VO_HOOK_TEST_OWN");
}

class Hooks : public vo::test::QuarnTest {};

// The prefix match is case-sensitive, so VO_upper is left out along with build. The names come
// back sorted, although vo_setup is written first in the manifest.
TEST_F(Hooks, DeclaredHooksAreTheVoPrefixedScriptsWhateverTheirCommand) {
    const auto root = install_hook_package(store_dir(), "acme/tools", "1.0.0",
                                           "vo_setup = { cmd = [{ when = { os = \"windows\" }, set = \"x\" }] }\n"
                                           "vo_custom = \"true\"\nVO_upper = \"true\"\nbuild = \"true\"");
    EXPECT_EQ(hooks::declared_hooks(manifest_of(root)), (std::vector<std::string>{"vo_custom", "vo_setup"}));
}

// Covers the ways a hook can end: success, a non-zero exit, death by signal, output that is not
// UTF-8, and no command to run.
TEST_F(Hooks, RunsInThePackageFolderAndReportsHowTheHookEnded) {
    const auto root =
        install_hook_package(store_dir(), "acme/tools", "1.0.0",
                             "vo_setup = \"sh env.sh\"\n"
                             "vo_install = \"sh fail.sh\"\n"
                             "vo_enable = \"sh killed.sh\"\n"
                             "vo_disable = \"sh bad-utf8.sh\"\n"
                             "vo_uninstall = { cmd = [{ when = { os = \"windows\" }, set = \"sh env.sh\" }] }",
                             {{"env.sh",
                               "printf '{\"envVars\": {\"ROOT\": \"%s\", \"PWD\": \"%s\", \"CTX\": \"%s\"}}' "
                               "\"$QUARN_PACKAGE_ROOT\" \"$(pwd)\" \"$VO_CTX\"\n"},
                              {"fail.sh", "echo '{\"envVars\": {}}'; echo oops >&2; exit 3\n"},
                              {"killed.sh", "kill -9 $$\n"},
                              {"bad-utf8.sh", "printf '\\377\\376'\n"}});
    const auto manifest = manifest_of(root);
    const hooks::Environment extra{{"VO_CTX", "ctx"}};
    vo::test::LogCapture log(home.root() / "logs");

    auto env =
        hooks::run_hook_capture_env({.root = root, .manifest = manifest, .hook = "vo_setup", .extra_env = &extra});
    ASSERT_TRUE(env) << env.error().message;
    // There are two layers: the outer one tells whether running failed, the inner one whether
    // there was a hook to run.
    ASSERT_TRUE(*env);
    // PWD is compared with the canonical path because the shell may report its folder with
    // symlinks resolved, while ROOT must be the path exactly as it was passed in.
    EXPECT_EQ(**env, (hooks::HookEnv{{"CTX", {"ctx", EnvVarMethod::Set}},
                                     {"PWD", {fs::canonical(root).string(), EnvVarMethod::Set}},
                                     {"ROOT", {root.string(), EnvVarMethod::Set}}}));

    struct Case {
        std::string_view hook;
        std::string want;
    };
    // fail.sh prints valid JSON before it exits with 3, so good output does not make up for a bad
    // exit code. A process killed by a signal has no exit code, hence "unknown". A hook whose
    // command has no branch for this system gives the same "not run" as a hook that was never
    // declared; neither is an error.
    const Case cases[] = {
        {"vo_install",
         "package_error: vo_install failed with exit code 3 (see desktop log under [vo_install:N] for "
         "details)"},
        {"vo_enable",
         "package_error: vo_enable failed with exit code unknown (see desktop log under [vo_enable:N] "
         "for details)"},
        {"vo_disable", "internal_error: Failed to read hook stdout: stream did not contain valid UTF-8"},
        {"vo_uninstall", "not run"},
        {"vo_missing", "not run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hook);
        auto ran = hooks::run_hook_side_effect({.root = root, .manifest = manifest, .hook = c.hook});
        const std::string got =
            ran ? (*ran ? "ran" : "not run")
                : fmt::format("{}: {}", vo::model::to_string(ran.error().code), ran.error().message);
        EXPECT_EQ(got, c.want);
    }
    const auto lines = log.messages("vostrelle_desktop_lib::quarn::hooks");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "INFO [vo_enable:N] exited with no exit code (terminated by signal) "
                        "(0 bytes on stdout)"),
              lines.end());
    // What a hook writes to stderr goes to the log line by line under the hook's tag, so "oops" is
    // found there and not in the returned error.
    const auto errors = log.messages("vostrelle_desktop_lib::utils::process", "[vo_install:N] oops");
    EXPECT_EQ(errors, (std::vector<std::string>{"WARN [vo_install:N] oops"}));
}

// The hook leaves a background sleep in its process group, and killing the shell alone would let
// that sleep live on.
TEST_F(Hooks, ATimeLimitKillsTheHooksWholeProcessGroup) {
    // The wait keeps the shell alive as long as its child, so without a limit this hook would take
    // 300 seconds.
    const auto root = install_hook_package(store_dir(), "acme/tools", "1.0.0", "vo_install = \"sh slow.sh\"",
                                           {{"slow.sh",
                                             "sleep 300 &\necho $! > grandchild.pid\necho $$ > hook.pid\n"
                                             "wait\n"}});
    const auto manifest = manifest_of(root);
    const auto started = std::chrono::steady_clock::now();
    auto ran = hooks::run_hook_side_effect(
        {.root = root, .manifest = manifest, .hook = "vo_install", .time_limit = std::chrono::milliseconds(500)});
    // The bound is loose enough for a busy machine, yet far below the 300 seconds of the sleep, so
    // passing it shows that the child was not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message,
              "vo_install failed with exit code unknown (see desktop log under [vo_install:N] for details)");
    // The shell's own pid serves as the group id, which holds only while the hook leads its own
    // process group.
    const pid_t group = std::stoi(read_file(root / "hook.pid"));
    EXPECT_TRUE(vo::test::group_ended(group));
}

// Four dependencies: two that work, one whose hook exits with 4, and one recorded in the project
// but not installed in the store.
TEST_F(Hooks, PrepareHooksStackInDependencyOrderAndSkipFailures) {
    const auto project = home.root() / "project";
    fs::create_directories(project / ".quarn" / "packages");
    // Each hook prepends its own name to PYTHONPATH and reports what it saw.
    const std::string seen = "echo \"$VO_PROJECT_ID|$PYTHONPATH|$QUARN_PACKAGE_ROOT\" > seen.txt\n";
    for (const auto& [path, name] : {std::pair{"acme/early", "early"}, std::pair{"acme/late", "late"}}) {
        install_hook_package(store_dir(), path, "1.0.0", "vo_prepare = \"sh prepare.sh\"",
                             {{"prepare.sh", seen + fmt::format("echo '{{\"envVars\": {{\"PYTHONPATH\": {{\"value\": "
                                                                "\"{}\", \"method\": \"prepend\"}}}}}}'\n",
                                                                name)}});
        // A record file named creator.slug.json is what makes a package a dependency of the
        // project; an empty object is enough here.
        write_file(project / ".quarn" / "packages" / fmt::format("acme.{}.json", name), "{}");
    }
    install_hook_package(store_dir(), "acme/broken", "1.0.0", "vo_prepare = \"sh -c 'exit 4'\"");
    write_file(project / ".quarn" / "packages" / "acme.broken.json", "{}");
    write_file(project / ".quarn" / "packages" / "acme.absent.json", "{}");

    // The order the launch will see them in.
    auto manager = vo::commands::quarn::project_manager(project);
    ASSERT_TRUE(manager);
    auto dependencies = manager->list_dependencies();
    ASSERT_TRUE(dependencies);
    std::vector<std::string> order;
    // The order is read from the manager and not assumed, so the checks below hold whichever
    // package comes first. substr(5) cuts off "acme/".
    for (const auto& dep : *dependencies)
        if (dep.name != "acme/broken" && dep.name != "acme/absent") order.push_back(dep.name.substr(5));
    ASSERT_EQ(order.size(), 2u);

    vo::test::LogCapture log(home.root() / "logs");
    hooks::Environment env{{"VO_PROJECT_ID", "p1"}, {"PYTHONPATH", "orig"}, {"OTHER", "o"}};
    hooks::apply_vo_prepare_hooks(project, env);
    // Each hook's result is prepended to what the earlier ones left. With early before late,
    // "orig" becomes "early:orig" and then "late:early:orig".
    EXPECT_EQ(env.at("PYTHONPATH"), fmt::format("{}:{}:orig", order[1], order[0]));
    EXPECT_EQ(env.at("OTHER"), "o");
    // The second hook saw the launch's VO_ entries, not the first one's result
    // (nor the launch's own PYTHONPATH, which the hook environment leaves out).
    const auto second_root = store_dir() / fmt::format("{}@1.0.0", order[1]);
    // The hook inherits the test process's own PYTHONPATH, so that is the value to expect; when it
    // is unset, the middle field of seen.txt is empty.
    const char* own = std::getenv("PYTHONPATH");
    EXPECT_EQ(read_file(second_root / "seen.txt"), fmt::format("p1|{}|{}\n", own ? own : "", second_root.string()));
    // Only the broken package gives this warning; the one that is not installed adds none. The
    // package is named by its slug, without the creator.
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::quarn::hooks", "vo_prepare failed"),
              (std::vector<std::string>{"WARN vo_prepare failed for broken: vo_prepare failed with exit code 4 (see "
                                        "desktop log under [vo_prepare:N] for details)"}));
}

TEST_F(Hooks, APrepareWithoutAPackageManagerLaunchesWithoutHookVariables) {
    const auto project = home.root() / "project";
    // A regular file where the packages folder belongs keeps the package manager from starting.
    write_file(project / ".quarn" / "packages", "not a folder");
    vo::test::LogCapture log(home.root() / "logs");
    hooks::Environment env{{"A", "1"}};
    hooks::apply_vo_prepare_hooks(project, env);
    // The step has no result to check: the launch keeps its variables as they were, and the one
    // warning is the only sign of the failure.
    EXPECT_EQ(env, (hooks::Environment{{"A", "1"}}));
    const auto lines = log.messages("vostrelle_desktop_lib::quarn::hooks", "vo_prepare: skipping hooks: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("WARN vo_prepare: skipping hooks: Failed to initialize package manager: "))
        << lines[0];
}

}  // namespace
