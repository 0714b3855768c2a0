/*
 * Checks how the environment for a Houdini launch is put together, first for one value and its
 * existing one, then for the full set made from a packages directory, a user name, project
 * variables and the process environment. Inherited values are read from the environment, so they
 * have to be set before the call that builds the map.
 */
#include "model/houdini_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace env = vo::model::env;
using vo::foundation::EnvVarMethod;

TEST(HoudiniEnv, MethodsCombineWithTheExistingValue) {
    struct Case {
        EnvVarMethod method;
        // No value means that the variable is not set, while an empty text means that it is set to
        // nothing. Both are tried because they reach the code differently yet must give the same
        // result.
        std::optional<std::string_view> existing;
        std::string_view want;
    };
    // Set ignores the existing value; the other two join with \":\", new part first or last. With
    // nothing to join there is no separator, as \"/opt/tools/bin:\" would carry an empty extra
    // entry.
    const Case cases[] = {
        {EnvVarMethod::Set, "/usr/bin", "/opt/tools/bin"},
        {EnvVarMethod::Prepend, "/usr/bin", "/opt/tools/bin:/usr/bin"},
        {EnvVarMethod::Append, "/usr/bin", "/usr/bin:/opt/tools/bin"},
        {EnvVarMethod::Prepend, std::nullopt, "/opt/tools/bin"},
        {EnvVarMethod::Append, std::nullopt, "/opt/tools/bin"},
        {EnvVarMethod::Prepend, "", "/opt/tools/bin"},
        {EnvVarMethod::Append, "", "/opt/tools/bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.method)) + " onto " + std::string(c.existing.value_or("<absent>")));
        EXPECT_EQ(env::apply_env_method(c.method, "/opt/tools/bin", c.existing), c.want);
    }
}

TEST(HoudiniEnv, ComposesPackageDirUserAndProjectVariablesOverTheInheritedOnes) {
    vo::test::TempHome home;  // restores the variables below
    home.set_env("VO_TEST_PRE", "/usr/bin");
    home.set_env("VO_TEST_APP", "/usr/lib");
    // Gets no entry in the methods map below, so the project's value simply replaces it:
    // \"inherited\" becomes \"mine\".
    home.set_env("VO_TEST_SET", "inherited");
    home.set_env("VO_TEST_EMPTY", "");
    home.set_env("VO_TEST_ABSENT", std::nullopt);
    // An inherited value that is not valid UTF-8 counts as absent, so prepending \"/opt/e\" gives
    // \"/opt/e\" alone.
    home.set_env("VO_TEST_BADUTF", "\xff\xfe");
    home.set_env("HOUDINI_PACKAGE_DIR", "/inherited/pkgs");

    auto vars = env::create_houdini_env_vars(std::filesystem::path("/p/.quarn/packages"), "My Project",
                                             {{"VO_TEST_PRE", "/opt/a"},
                                              {"VO_TEST_APP", "/opt/b"},
                                              {"VO_TEST_SET", "mine"},
                                              {"VO_TEST_EMPTY", "/opt/c"},
                                              {"VO_TEST_ABSENT", "/opt/d"},
                                              {"VO_TEST_BADUTF", "/opt/e"}},
                                             {{"VO_TEST_PRE", EnvVarMethod::Prepend},
                                              {"VO_TEST_APP", EnvVarMethod::Append},
                                              {"VO_TEST_EMPTY", EnvVarMethod::Append},
                                              {"VO_TEST_ABSENT", EnvVarMethod::Prepend},
                                              {"VO_TEST_BADUTF", EnvVarMethod::Prepend},
                                              {"VO_TEST_UNUSED", EnvVarMethod::Append}});
    // The whole map is compared, so a surplus variable fails too. VO_TEST_UNUSED has a method but
    // no value and must not appear, and the inherited \"/inherited/pkgs\" must give way to the
    // packages directory.
    const std::map<std::string, std::string> want{
        {"HOUDINI_PACKAGE_DIR", "/p/.quarn/packages"},
        {"HOUDINI_USER", "My Project"},
        {"VO_TEST_PRE", "/opt/a:/usr/bin"},
        {"VO_TEST_APP", "/usr/lib:/opt/b"},
        {"VO_TEST_SET", "mine"},
        {"VO_TEST_EMPTY", "/opt/c"},
        {"VO_TEST_ABSENT", "/opt/d"},
        {"VO_TEST_BADUTF", "/opt/e"},
    };
    EXPECT_EQ(vars, want);

    // A project variable of the same name beats the packages directory and
    // combines with the inherited value, not with the entry it replaces.
    vars = env::create_houdini_env_vars(std::nullopt, "P", {{"HOUDINI_PACKAGE_DIR", "/mine"}},
                                        {{"HOUDINI_PACKAGE_DIR", EnvVarMethod::Prepend}});
    // Without a packages directory the user name is still set, and \"/mine\" goes in front of the
    // inherited \"/inherited/pkgs\".
    EXPECT_EQ(vars, (std::map<std::string, std::string>{{"HOUDINI_PACKAGE_DIR", "/mine:/inherited/pkgs"},
                                                        {"HOUDINI_USER", "P"}}));
    vars = env::create_houdini_env_vars(std::filesystem::path("/p/pk"), "P", {{"HOUDINI_PACKAGE_DIR", "/mine"}},
                                        {{"HOUDINI_PACKAGE_DIR", EnvVarMethod::Prepend}});
    // The same result although a packages directory was passed this time: \"/p/pk\" is gone
    // entirely and does not end up as \"/mine:/p/pk\".
    EXPECT_EQ(vars.at("HOUDINI_PACKAGE_DIR"), "/mine:/inherited/pkgs");

    // A packages path that is not UTF-8 is converted, not dropped.
    vars = env::create_houdini_env_vars(std::filesystem::path("/p/\xff/pk"), "P", {}, {});
    // Unlike an inherited value with broken bytes, the path is kept and only its \xff becomes
    // U+FFFD.
    EXPECT_EQ(vars.at("HOUDINI_PACKAGE_DIR"), "/p/\xEF\xBF\xBD/pk");
}
