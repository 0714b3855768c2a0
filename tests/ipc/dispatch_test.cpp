/*
 * Runs a small hand-made command table through the dispatcher and checks the reply to each call:
 * name lookup, argument binding, body result and task scheduling. Harness ties the table, the
 * state and a dispatcher together, and its call() turns the callback style of replying into a
 * value that tests can compare. Several bodies count their runs in a shared Probe, which tells a
 * refused call from one whose body ran. The task test builds its own dispatcher with a queue in
 * place of threads, so the test itself decides when each task runs.
 */
#include "ipc/dispatch.hpp"
#include "ipc/catalogue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace vo::ipc;
using namespace vo::commands::table;
using nlohmann::json;

namespace {

// Counts the runs of the bodies that capture it. The counter is atomic because task bodies run on
// a detached thread while the test thread reads it. Bodies hold the probe by reference, so it must
// outlive the table and every task started from it.
struct Probe {
    std::atomic<int> runs{0};
};

// A small table shaped like the real one: the shortest and longest names, a task
// command with several required keys, optional keys, and a failing body.
std::vector<Command> test_table(Probe& probe) {
    std::vector<Command> t;
    t.push_back(command("org_list", Mode::Inline, "", [&probe](Context&) {
        ++probe.runs;
        return std::string("orgs");
    }));
    t.push_back(command("discover_houdini_installations", Mode::Inline, "", [&probe](Context&) {
        ++probe.runs;
        return std::vector<std::string>{};
    }));
    // Argument names are declared in snake_case but read from camelCase keys, so `target_id` is
    // filled from `targetId`. The order of the arg entries matches the lambda's parameters and
    // also decides which key an error names first.
    t.push_back(command(
        "add_dev_package", Mode::Task, "",
        [&probe](Context&, std::string name, std::string path, std::string target) {
            ++probe.runs;
            return name + "|" + path + "|" + target;
        },
        arg<std::string>("name"), arg<std::string>("path"), arg<std::string>("target_id")));
    t.push_back(command(
        "launch_project", Mode::Inline, "",
        [&probe](Context&, std::string id, std::optional<bool> dev, std::optional<std::uint32_t> mem) {
            ++probe.runs;
            // An absent optional is echoed as null instead of being left out, so a test can see
            // what the body received: a payload with only `projectId` gives dev null and mem null.
            return json{{"id", id}, {"dev", dev ? json(*dev) : json()}, {"mem", mem ? json(*mem) : json()}};
        },
        arg<std::string>("project_id"), arg<std::optional<bool>>("use_dev_overrides"),
        arg<std::optional<std::uint32_t>>("max_memory_mb")));
    // Covers a body whose error type is AppError. The failing path fills code, message, status and
    // details so that the whole object shows up in the reply; the other path returns 7, a plain
    // number.
    t.push_back(command(
        "app_error_command", Mode::Task, "",
        [](Context&, bool fail) -> std::expected<std::uint64_t, vo::model::AppError> {
            using namespace vo::model;
            if (fail)
                return std::unexpected(
                    AppError(ErrorCode::ApiError, "bad input", 422)
                        .with_details(PackageNotPublishable{{PublishBlocker{"acme/wave", "wave", "NOT_PUBLISHED"}}}));
            return 7;
        },
        arg<bool>("fail")));
    // Throws instead of returning an error, to exercise the path where the reply has to be made
    // from an exception's text.
    t.push_back(
        command("throwing_command", Mode::Task, "", [](Context&) -> std::string { throw std::runtime_error("boom"); }));
    // The counterpart with a plain string as error type and no success value: the error becomes a
    // JSON string and success becomes null.
    t.push_back(command(
        "failing_command", Mode::Inline, "",
        [](Context&, std::vector<std::string> ids) -> std::expected<void, std::string> {
            if (ids.empty()) return std::unexpected(std::string("nothing to do"));
            return {};
        },
        arg<std::vector<std::string>>("ids")));
    return t;
}

// Member order matters, as members are initialised from top to bottom: the table's bodies capture
// `probe`, and the dispatcher takes the table and the address of `state`. A copied or moved
// Harness would leave the bodies pointing at the old probe, so each test makes its own and keeps
// it in place.
struct Harness {
    Probe probe;
    std::vector<Command> table = test_table(probe);
    ManagedState state;
    // Each task gets its own detached thread, which nobody joins. Waiting for the reply in call()
    // is what keeps the harness alive while a body is using it.
    Dispatcher dispatcher{table, Context{nullptr, &state},
                          [](std::function<void()> f) { std::thread(std::move(f)).detach(); }};

    // Dispatches and waits for the one reply; nullopt when the name was refused.
    std::optional<Reply> call(std::string_view name, Payload payload) {
        // Both objects are shared because the callback may still be held by the task's thread
        // after call() has returned. A promise cannot be copied either, so the shared pointer is
        // what makes the lambda copyable.
        auto promise = std::make_shared<std::promise<Reply>>();
        auto replies = std::make_shared<std::atomic<int>>(0);
        bool found = dispatcher.invoke_handler(name, std::move(payload), [promise, replies](Reply r) {
            // Only the first reply fulfils the promise. A second set_value would throw on the
            // replying thread, so further replies are merely counted and show up in the check
            // below.
            if (replies->fetch_add(1) == 0) promise->set_value(std::move(r));
        });
        // Must come before the wait: a refused name is not expected to reply, and the future would
        // never become ready.
        if (!found) return std::nullopt;
        auto fut = promise->get_future();
        EXPECT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        Reply r = fut.get();
        // Leaves a short time for a surplus reply to arrive, so that the count read next can catch
        // it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(replies->load(), 1);
        return r;
    }
};

// Error replies are JSON text, so the expected message needs quotes and escapes: an inner \"yes\"
// gains backslashes here just as it does in the reply.
std::string err(std::string_view text) { return json(std::string(text)).dump(); }

}  // namespace

TEST(IpcDispatch, MatchesNamesExactly) {
    Harness h;
    struct Case {
        std::string_view name;
        bool found;
    };
    // Near misses around the shortest and the longest name: other case, trailing space, one letter
    // more, one letter less, and no name at all. A lookup by prefix, by length or without regard
    // to case would accept one of them.
    const Case cases[] = {
        {"org_list", true},   {"discover_houdini_installations", true},
        {"Org_list", false},  {"org_list ", false},
        {"org_lists", false}, {"org_lis", false},
        {"", false},          {"discover_houdini_installationsx", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(h.call(c.name, json::object()).has_value(), c.found);
    }
    // Two of the eight rows name a command, so exactly two bodies ran.
    EXPECT_EQ(h.probe.runs.load(), 2);
    EXPECT_EQ(Dispatcher::not_found("nope_nope").json, err("Command nope_nope not found"));
    EXPECT_FALSE(Dispatcher::not_found("nope_nope").ok);
}

TEST(IpcDispatch, ArgumentErrorsNameTheFirstFailingKeyAndSkipTheBody) {
    Harness h;
    struct Case {
        std::string_view name;
        Payload payload;
        std::string want;
    };
    // Null for a required string is a wrong type, not a missing key. An array payload is not bound
    // by position, so `name` counts as missing even with three elements. For a u32, -1 is an
    // integer out of range and reads \"invalid value\", while 1.5 and 1e20 are floating point and
    // read \"invalid type\". A wrong element inside `ids` is reported under the key of the whole
    // list.
    const Case cases[] = {
        {"add_dev_package", json::object(),
         err("invalid args `name` for command `add_dev_package`: command add_dev_package missing required key name")},
        {"add_dev_package", json{{"name", "a"}, {"path", "/p"}},
         err("invalid args `targetId` for command `add_dev_package`: command add_dev_package missing required key targetId")},
        {"add_dev_package", json{{"name", nullptr}},
         err("invalid args `name` for command `add_dev_package`: invalid type: null, expected a string")},
        {"add_dev_package", json{{"name", 5}},
         err("invalid args `name` for command `add_dev_package`: invalid type: integer `5`, expected a string")},
        {"add_dev_package", json::array({"a", "b", "c"}),
         err("invalid args `name` for command `add_dev_package`: command add_dev_package missing required key name")},
        {"add_dev_package", Bytes{1, 2},
         err("invalid args `name` for command `add_dev_package`: command add_dev_package expected a value for key name but the IPC call used a bytes payload")},
        {"launch_project", json{{"projectId", "p"}, {"useDevOverrides", "yes"}},
         err("invalid args `useDevOverrides` for command `launch_project`: invalid type: string \"yes\", expected a boolean")},
        {"launch_project", json{{"projectId", "p"}, {"maxMemoryMb", -1}},
         err("invalid args `maxMemoryMb` for command `launch_project`: invalid value: integer `-1`, expected u32")},
        {"launch_project", json{{"projectId", "p"}, {"maxMemoryMb", 1.5}},
         err("invalid args `maxMemoryMb` for command `launch_project`: invalid type: floating point `1.5`, expected u32")},
        // The same wording as every other reader of the program.
        {"launch_project", json{{"projectId", "p"}, {"maxMemoryMb", 1e20}},
         err("invalid args `maxMemoryMb` for command `launch_project`: invalid type: floating point `1e20`, expected u32")},
        {"launch_project", json{{"projectId", "p"}, {"useDevOverrides", "\x01"}},
         err("invalid args `useDevOverrides` for command `launch_project`: invalid type: string \"\\u{1}\", expected a boolean")},
        {"failing_command", json{{"ids", {"a", 1}}},
         err("invalid args `ids` for command `failing_command`: invalid type: integer `1`, expected a string")},
        {"failing_command", json{{"ids", json::object()}},
         err("invalid args `ids` for command `failing_command`: invalid type: map, expected a sequence")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto r = h.call(c.name, c.payload);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->json, c.want);
    }
    // No counting body ran, so binding fails before the body is entered. `failing_command` does
    // not count itself; its rows rest on the reply text alone.
    EXPECT_EQ(h.probe.runs.load(), 0);
}

TEST(IpcDispatch, OptionalKeysTreatNullAsAbsentAndExtraMembersAreIgnored) {
    Harness h;
    // What the body echoes when neither option was given. Absent keys and explicit nulls must both
    // lead to this same text.
    const json absent = json{{"id", "p"}, {"dev", nullptr}, {"mem", nullptr}};
    EXPECT_EQ(h.call("launch_project", json{{"projectId", "p"}})->json, absent.dump());
    EXPECT_EQ(h.call("launch_project", json{{"projectId", "p"}, {"useDevOverrides", nullptr}, {"api", 1}, {"app", "x"}})
                  ->json,
              absent.dump());
    EXPECT_EQ(
        h.call("launch_project", json{{"projectId", "p"}, {"useDevOverrides", true}, {"maxMemoryMb", 4096}})->json,
        (json{{"id", "p"}, {"dev", true}, {"mem", 4096}}).dump());
    // A non-object payload has no members: required keys are missing, optional ones absent.
    auto r = h.call("org_list", json(42));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->json, "\"orgs\"");
}

TEST(IpcDispatch, BodyResultsBecomeRepliesAndBrokenTextIsAnsweredMadeValid) {
    Harness h;
    auto bad = h.call("failing_command", json{{"ids", json::array()}});
    EXPECT_FALSE(bad->ok);
    EXPECT_EQ(bad->json, "\"nothing to do\"");
    // A body without a result value still has to answer, and does so with null.
    auto good = h.call("failing_command", json{{"ids", {"a"}}});
    EXPECT_TRUE(good->ok);
    EXPECT_EQ(good->json, "null");
    // A result holding bytes that are not UTF-8 is answered made valid, each
    // broken sequence one U+FFFD, still exactly one reply.
    auto reply = h.call("add_dev_package", json{{"name", "a"}, {"path", std::string("\xff\xfe")}, {"targetId", "t"}});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(reply->json, "\"a|\xEF\xBF\xBD\xEF\xBF\xBD|t\"");
    // An AppError goes back as its JSON object, not as a string, with every
    // object's keys in ascending order.
    auto app_error = h.call("app_error_command", json{{"fail", true}});
    EXPECT_FALSE(app_error->ok);
    // The keys of a blocker come out as path, reason, slug, although the struct is filled in the
    // order path, slug, reason.
    EXPECT_EQ(app_error->json,
              R"({"code":"api_error","details":{"blockers":[{"path":"acme/wave","reason":"NOT_PUBLISHED",)"
              R"("slug":"wave"}],"kind":"package_not_publishable"},"message":"bad input","status":422})");
    EXPECT_EQ(h.call("app_error_command", json{{"fail", false}})->json, "7");
    // A body that throws still answers its call exactly once.
    auto thrown = h.call("throwing_command", json::object());
    // This command is a task on a detached thread, where an escaping exception would end the whole
    // process. It has to be caught there and turned into a reply that carries the command's name
    // and the exception's text.
    ASSERT_TRUE(thrown);
    EXPECT_FALSE(thrown->ok);
    EXPECT_EQ(thrown->json, "\"Command throwing_command failed: boom\"");
}

TEST(IpcDispatch, TaskCommandsReturnAtOnceAndReplyFromTheTask) {
    Probe probe;
    auto table = test_table(probe);
    ManagedState state;
    // Stands in for the thread starter: tasks are stored and run only when the test calls them,
    // which makes their order certain.
    std::vector<std::function<void()>> queued;
    Dispatcher d(table, Context{nullptr, &state}, [&](std::function<void()> f) { queued.push_back(std::move(f)); });
    std::vector<Reply> replies;
    // This call lacks `path` and `targetId`, yet invoke_handler returns true and a task is queued.
    // True means that the name was found, not that the arguments are good; the error arrives
    // through the task's reply.
    ASSERT_TRUE(d.invoke_handler("add_dev_package", json{{"name", "n"}}, [&](Reply r) { replies.push_back(r); }));
    ASSERT_TRUE(d.invoke_handler("add_dev_package", json{{"name", "n"}, {"path", "p"}, {"targetId", "t"}},
                                 [&](Reply r) { replies.push_back(r); }));
    EXPECT_TRUE(replies.empty());  // nothing ran on the calling thread
    ASSERT_EQ(queued.size(), 2u);
    // Tasks may finish in any order; each answers its own call once.
    queued[1]();
    queued[0]();
    ASSERT_EQ(replies.size(), 2u);
    // The second call was run first, so its result comes first, and the argument error of the
    // first call follows. Only one of the two reached its body.
    EXPECT_EQ(replies[0].json, "\"n|p|t\"");
    EXPECT_FALSE(replies[1].ok);
    EXPECT_EQ(probe.runs.load(), 1);
}

TEST(IpcDispatch, WireKeysAreCamelCase) {
    struct Case {
        std::string_view snake, camel;
    };
    // Each underscore is dropped and the letter after it raised. Digits stay as they are, as in
    // base64Bytes, and a name without underscores is unchanged.
    const Case cases[] = {{"project_id", "projectId"},
                          {"base64_bytes", "base64Bytes"},
                          {"max_memory_mb", "maxMemoryMb"},
                          {"error", "error"}};
    for (const auto& c : cases) EXPECT_EQ(camel_case_key(c.snake), c.camel);
}
