// Child output copied into the log: line rules, the per-stream cap, and that
// bad bytes never stop the draining of a pipe.
#include "foundation/process/spawn.hpp"
#include "foundation/process/task_runtime.hpp"
#include "process_test_util.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>

#include <thread>

using namespace std::chrono_literals;
namespace process = vo::foundation::process;
using vo::foundation::Runtime;
using vo::foundation::UniqueFd;

namespace {

// The log target these tests filter by, so that lines logged elsewhere do not enter the
// comparisons.
constexpr std::string_view kTarget = "vostrelle_desktop_lib::utils::process";

std::vector<std::string> numbered(std::string_view level, std::string_view label, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(fmt::format("{} [{}] line {}", level, label, i));
    return out;
}

// Polls until the log holds a line containing `text`.
bool log_shows(const vo::test::LogCapture& log, std::string_view text, std::chrono::seconds limit = 20s) {
    // Forwarding runs beside the test, so the log can lag behind the child's exit. The steady
    // clock keeps the limit right if the system time is changed.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (!log.messages(kTarget, text).empty()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Forwards bytes written by the test itself through a pipe.
void forward_bytes(std::string_view bytes, std::string label, process::ForwardLevel level) {
    int fds[2];
    // A failed ASSERT leaves this helper but not the test that called it, which goes on to its own
    // checks.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    auto done = process::start_forwarding(Runtime::global(), std::move(read_end), std::move(label), level);
    // The lambda uses `write_end` and `bytes` by reference, which holds because the thread is
    // joined before the function returns.
    std::jthread writer([&] {
        ASSERT_EQ(::write(write_end.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Closing the only write end gives the reader its end of file. Without it the forwarding
        // would not finish and the wait below would run out.
        write_end.reset();
    });
    writer.join();
    // Once this is ready the lines are in the log, so callers compare at once without polling.
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
}

}  // namespace

// Runs a real child that prints 250 lines on stderr. The log must hold 203 entries in order: the
// spawn note, 200 lines, the cap notice and the count of the 50 dropped.
TEST(Forwarding, CapsAChattyStreamAt200LinesAndCountsTheRest) {
    vo::test::TempHome home;
    vo::test::LogCapture log(home.root() / "logs");

    auto child =
        process::spawn_detached_shell("emit-output err 250", home.root(), {{"PATH", vo::test::tools_path()}}, "fwd250");
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_TRUE(child->wait()->success());
    // The count of dropped lines is the last entry, so waiting for it makes the full comparison
    // below meaningful; the child's exit alone does not.
    ASSERT_TRUE(log_shows(log, "[fwd250] suppressed"));

    std::vector<std::string> want = {"DEBUG [fwd250] direct-spawn: emit-output (2 args)"};
    auto lines = numbered("WARN", "fwd250", 1, 200);
    want.insert(want.end(), lines.begin(), lines.end());
    want.push_back("INFO [fwd250] output exceeded 200 lines; further lines will be dropped from the log");
    want.push_back("INFO [fwd250] suppressed 50 additional output line(s)");
    EXPECT_EQ(log.messages(kTarget, "[fwd250]"), want);
}

// The notice comes with the 200th line and not with the first one dropped, so it appears here
// although nothing was lost. The count is logged only when it is above zero.
TEST(Forwarding, ExactlyTheCapLogsTheNoticeButNoSuppressedCount) {
    vo::test::TempHome home;
    vo::test::LogCapture log(home.root() / "logs");
    std::string bytes;
    for (int i = 1; i <= 200; ++i) bytes += fmt::format("line {}\n", i);
    forward_bytes(bytes, "fwd200", process::ForwardLevel::Debug);

    auto want = numbered("DEBUG", "fwd200", 1, 200);
    want.push_back("INFO [fwd200] output exceeded 200 lines; further lines will be dropped from the log");
    EXPECT_EQ(log.messages(kTarget, "[fwd200]"), want);
}

TEST(Forwarding, SplitsAtLineFeedsAndShowsBadBytesAsReplacementCharacters) {
    vo::test::TempHome home;
    vo::test::LogCapture log(home.root() / "logs");
    // An empty line still makes an entry, and "last" is logged at the end of the stream though no
    // line feed follows. The two invalid bytes give two replacement characters, while the valid
    // three-byte sequence stays as it is.
    forward_bytes("crlf\r\n\nmid\rcr\nbad \xff\xfe end\n\xe2\x82\xac ok\nlast", "fwdl", process::ForwardLevel::Warn);

    const std::vector<std::string> want = {
        "WARN [fwdl] crlf",
        "WARN [fwdl] ",
        "WARN [fwdl] mid\\rcr",  // a lone CR stays in the line, shown escaped
        "WARN [fwdl] bad \xEF\xBF\xBD\xEF\xBF\xBD end",
        "WARN [fwdl] \xe2\x82\xac ok",
        "WARN [fwdl] last",
    };
    EXPECT_EQ(log.messages(kTarget, "[fwdl]"), want);
}

// Feeds the forwarder directly, with no pipe or child, so the test decides where the chunks split.
TEST(Forwarding, ALineEndsAtALineFeedWhoseCrIsDroppedWhereverChunksSplit) {
    vo::test::TempHome home;
    vo::test::LogCapture log(home.root() / "logs");
    const std::string full(process::kMaxForwardedLineBytes, 'x');
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> want;  // as the log file shows them: a kept CR escaped
    };
    // A CR at the end of a chunk cannot be judged until the next byte arrives: "a\r" then "\nb\n"
    // gives "a" and "b". Only the one CR right before the line feed goes, so "x\r\r\n" keeps its
    // first. With no line feed at all, as in "done\r", the CR stays.
    const Case cases[] = {
        {{"crlf\r\n"}, {"crlf"}},
        {{"a\r", "\nb\n"}, {"a", "b"}},
        {{"10%\r20", "%\r30%\n"}, {"10%\\r20%\\r30%"}},
        {{"x\r\r\n"}, {"x\\r"}},
        {{"\r\n", "\n"}, {"", ""}},
        {{"done\r"}, {"done\\r"}},
        // A CR beyond the kept bytes is not counted as cut.
        {{full, "\r", "\n"}, {full}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // One log collects all cases, so each has a label of its own. Searching with the closing
        // bracket keeps a label from matching a longer one that begins the same way.
        const std::string label = "fwdcr" + std::to_string(n++);
        SCOPED_TRACE(label);
        process::LineForwarder forwarder(label, process::ForwardLevel::Debug);
        for (const auto& chunk : c.chunks) forwarder.feed(chunk);
        // Logs a line still open when the input ends; the "done\r" case depends on it.
        forwarder.finish();
        std::vector<std::string> want;
        for (const auto& line : c.want) want.push_back("DEBUG [" + label + "] " + line);
        EXPECT_EQ(log.messages(kTarget, "[" + label + "]"), want);
    }
}

// A line without an end is held only up to kMaxForwardedLineBytes, while the bytes beyond that are
// counted. The line feed that arrives at last closes the cut line, and "next" starts clean.
TEST(Forwarding, ALineThatNeverEndsIsCutWithAMarker) {
    vo::test::TempHome home;
    vo::test::LogCapture log(home.root() / "logs");
    process::LineForwarder forwarder("fwdlong", process::ForwardLevel::Warn);
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 16; ++i) forwarder.feed(chunk);  // 1 MiB without a line end
    forwarder.feed("\nnext\n");
    forwarder.finish();

    const std::string kept(process::kMaxForwardedLineBytes, 'x');
    // 16 chunks of 65536 bytes make 1048576; what exceeds the kept bytes is the number in the
    // marker.
    const auto cut = 16 * chunk.size() - process::kMaxForwardedLineBytes;
    EXPECT_EQ(log.messages(kTarget, "[fwdlong]"),
              (std::vector<std::string>{fmt::format("WARN [fwdlong] {} \u2026 [cut {} bytes]", kept, cut),
                                        "WARN [fwdlong] next"}));
}

TEST(Forwarding, InvalidUtf8NeverStopsTheDrainSoTheChildFinishes) {
    // 10 MB after a bad line: if forwarding gave up at the bad line, the child
    // would die of SIGPIPE (or block forever on a full pipe).
    vo::test::TempHome home;
    vo::test::LogCapture log(home.root() / "logs");
    auto child = process::spawn_detached_shell("emit-output err 100000 --bad-first --width 99", home.root(),
                                               {{"PATH", vo::test::tools_path()}}, "fwdbad");
    ASSERT_TRUE(child) << child.error().message();
    auto status = child->wait_for(60s);
    // Two layers: the outer one says whether the wait itself worked, the inner one is empty while
    // the child still runs. Both must hold before the status is read.
    ASSERT_TRUE(status && *status) << "child still running";
    EXPECT_TRUE((*status)->success()) << (*status)->describe();

    ASSERT_TRUE(log_shows(log, "[fwdbad] suppressed"));
    const auto lines = log.messages(kTarget, "[fwdbad]");
    ASSERT_GE(lines.size(), 2U);
    // Entry 0 is the note about the direct spawn, so the bad line, printed first, is entry 1. The
    // size check above guards this index.
    EXPECT_EQ(lines[1], "WARN [fwdbad] bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
    // The bad line comes on top of the 100000 numbered ones: 100001 less the 200 logged leaves
    // 99801.
    EXPECT_EQ(lines.back(), "INFO [fwdbad] suppressed 99801 additional output line(s)");
    EXPECT_TRUE(log.messages(kTarget, "failed to read script output").empty());
}

// The reason for the shell is logged before any output. The child's stdout appears at DEBUG,
// whereas the stderr lines in the tests above appear at WARN.
TEST(Forwarding, LogsWhySpawnUsedTheShell) {
    vo::test::TempHome home;
    vo::test::LogCapture log(home.root() / "logs");
    auto child = process::spawn_detached_shell("echo a | wc -c", home.root(), {}, "fwdsh");
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_TRUE(child->wait()->success());
    ASSERT_TRUE(log_shows(log, "[fwdsh] 2"));
    EXPECT_EQ(
        log.messages(kTarget, "[fwdsh]"),
        (std::vector<std::string>{"DEBUG [fwdsh] using shell fallback: unquoted shell metacharacter '|' in source",
                                  "DEBUG [fwdsh] 2"}));
}
