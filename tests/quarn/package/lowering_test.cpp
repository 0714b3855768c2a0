/*
 * Exercises the lowering of manifest environment entries, whose branches carry conditions, into
 * the values a Houdini package holds. The helpers build conditions, entries and expected results,
 * and the tests then check the parts (atoms, negation, Python names, substitution) as well as
 * whole entries. Branch order matters throughout: an earlier branch wins, so a later one is
 * lowered with the negation of those before it.
 */
#include "quarn/package/runtime_env.hpp"

#include <gtest/gtest.h>

using namespace quarn::package;

namespace {

// Arguments left out stay unset, so `when()` is the unconditional branch. The Houdini text is
// dereferenced without a check and must be a valid requirement.
Condition when(std::optional<std::string> houdini = {}, std::optional<OsKey> os = {},
               std::optional<std::string> python = {}, std::optional<InstallSource> source = {}) {
    Condition c;
    if (houdini) c.houdini = *HoudiniRange::parse(*houdini);
    c.os = os;
    c.python = std::move(python);
    c.install_source = source;
    return c;
}

ManifestEnvEntry entry(EnvMethod method, std::vector<EnvValueBranch> branches) {
    return ManifestEnvEntry{method, EnvValue{std::move(branches)}, false};
}

HoudiniEnvValue conditional(HoudiniMethod method, std::vector<HoudiniCondition> maps) {
    return HoudiniEnvValue{HoudiniEnvValue::Conditional{method, std::move(maps)}};
}

}  // namespace

TEST(Lowering, WorkedExample) {
    // The Linux branch comes first, so B gets `houdini_os != 'linux'` added to its own range. C
    // has no condition and receives both negations. Negating ^20, which is two comparisons joined
    // by `and`, gives an `or` of the flipped comparisons, and the parentheses keep that `or` from
    // splitting the surrounding `and`.
    const auto e = entry(EnvMethod::Prepend, {{when({}, OsKey::Linux), "A"}, {when("^20"), "B"}, {when(), "C"}});
    const auto got = e.lower({}, InstallSource::Registry);
    ASSERT_TRUE(got);
    // Two dereferences are needed: the first opens the result, the second the optional value,
    // which is empty when no branch applies.
    EXPECT_EQ(**got,
              conditional(HoudiniMethod::Prepend,
                          {
                              {"houdini_os == 'linux'", "A"},
                              {"houdini_version >= '20' and houdini_version < '21' and houdini_os != 'linux'", "B"},
                              {"houdini_os != 'linux' and ( houdini_version < '20' or houdini_version >= '21' )", "C"},
                          }));
}

TEST(Lowering, AtomsComeInHoudiniOsPythonOrderAndNegate) {
    // All four fields are set but the install source yields no atom, because it is settled while
    // lowering and Houdini never sees it. The range alone gives two atoms.
    auto atoms = env_value::condition_atoms(when(">=20, <21", OsKey::Windows, "3.11", InstallSource::Dev));
    ASSERT_TRUE(atoms);
    std::vector<std::string> texts;
    for (const auto& a : *atoms) texts.push_back(a.compile());
    EXPECT_EQ(texts, (std::vector<std::string>{"houdini_version >= '20'", "houdini_version < '21'",
                                               "houdini_os == 'windows'", "houdini_python == 'python3.11'"}));

    struct Case {
        std::string_view op;
        std::string_view negated;
    };
    for (const auto& c :
         {Case{"<", ">="}, Case{">", "<="}, Case{">=", "<"}, Case{"<=", ">"}, Case{"==", "!="}, Case{"!=", "=="}}) {
        // The bounds meet without gap or overlap: the opposite of `<` is `>=`, not `>`, so a
        // version equal to the bound falls on exactly one side.
        EXPECT_EQ(env_value::negate(ConditionAtom{"1", "houdini_version", c.op}).op, c.negated) << c.op;
    }
}

TEST(Lowering, PythonTexts) {
    struct Case {
        std::string python;
        std::string want;
    };
    // A bare version gains the `python` prefix, and text that already starts with it is kept. The
    // prefix is matched by case, and an empty string counts as a bad identifier, not as an unset
    // field.
    const Case cases[] = {
        {"3.11", "houdini_python == 'python3.11'"},    {"python3.11", "houdini_python == 'python3.11'"},
        {"python", "houdini_python == 'python'"},      {"Python3.11", "invalid python identifier: Python3.11"},
        {"3.11a", "invalid python identifier: 3.11a"}, {"", "invalid python identifier: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.python);
        auto atoms = env_value::condition_atoms(when({}, {}, c.python));
        EXPECT_EQ(atoms ? atoms->at(0).compile() : atoms.error().message(), c.want);
    }
}

TEST(Lowering, BranchSelection) {
    using HE = HoudiniEnvValue;
    const auto dev = when({}, {}, {}, InstallSource::Dev);
    const auto registry = when({}, {}, {}, InstallSource::Registry);
    struct Case {
        std::string_view name;
        ManifestEnvEntry entry;
        InstallSource source;
        std::optional<HE> want;
    };
    // Branches for the other install source are dropped before their conditions are read, which is
    // why "bad!" causes no error for a registry install. A branch left with no condition ends the
    // list, so the Linux branch after the dev one is never emitted. Without conditions, `Set`
    // gives a plain string and `Append` a one-item list; with conditions, `Set` becomes `Replace`.
    const Case cases[] = {
        {"no value", ManifestEnvEntry{EnvMethod::Set, std::nullopt, true}, InstallSource::Registry, std::nullopt},
        {"empty list", entry(EnvMethod::Set, {}), InstallSource::Registry, std::nullopt},
        {"all for the other source", entry(EnvMethod::Set, {{dev, "d"}}), InstallSource::Registry, std::nullopt},
        {"first unconditional, set", entry(EnvMethod::Set, {{when(), "x"}, {when("^20"), "y"}}),
         InstallSource::Registry, HE{"x"}},
        {"first unconditional, append", entry(EnvMethod::Append, {{registry, "x"}}), InstallSource::Registry,
         HE{HE::List{HoudiniMethod::Append, {"x"}}}},
        {"dev keeps dev branch", entry(EnvMethod::Set, {{registry, "r"}, {dev, "d"}}), InstallSource::Dev, HE{"d"}},
        {"source-only branch is the fallback",
         entry(EnvMethod::Set, {{when({}, OsKey::Macos), "m"}, {dev, "d"}, {when({}, OsKey::Linux), "never"}}),
         InstallSource::Dev,
         conditional(HoudiniMethod::Replace, {{"houdini_os == 'macos'", "m"}, {"houdini_os != 'macos'", "d"}})},
        {"skipped branch is not examined", entry(EnvMethod::Set, {{when({}, {}, "bad!", InstallSource::Dev), "d"}}),
         InstallSource::Registry, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = c.entry.lower({}, c.source);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(Lowering, SubstitutesValuesOnly) {
    // Each occurrence of the token is replaced, in plain values and in branch values alike. Pairs
    // run in order, so in the check further down "ab" first becomes "bb" and then "c"; swapping
    // the pairs would leave "bb".
    const Substitutions subs{{"$QUARN_PACKAGE_ROOT", "/store/tools@1"}};
    ManifestEnvEntry plain{EnvMethod::Set, EnvValue{"$QUARN_PACKAGE_ROOT/a:$QUARN_PACKAGE_ROOT/b"}, false};
    EXPECT_EQ(**plain.lower(subs, InstallSource::Registry), HoudiniEnvValue{"/store/tools@1/a:/store/tools@1/b"});

    auto cond = entry(EnvMethod::Prepend, {{when({}, OsKey::Linux), "$QUARN_PACKAGE_ROOT/linux"}});
    EXPECT_EQ(**cond.lower(subs, InstallSource::Registry),
              conditional(HoudiniMethod::Prepend, {{"houdini_os == 'linux'", "/store/tools@1/linux"}}));

    // Later pairs see earlier results; an empty token goes around every character.
    EXPECT_EQ(env_value::apply_substitutions("ab", {{"a", "b"}, {"bb", "c"}}), "c");
    // Two characters give three insertions: before `a`, between the two, and after `b`.
    EXPECT_EQ(env_value::apply_substitutions("ab", {{"", "-"}}), "-a-b-");
}
