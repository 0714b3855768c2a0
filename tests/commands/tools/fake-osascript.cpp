// Stands in for macOS's osascript in tests; put first on PATH as "osascript".
//
// Takes "-e <script>" and appends the script as one JSON line to
// $FAKE_OSASCRIPT_LOG. $FAKE_OSASCRIPT_MODE:
//   cancel   the password dialog was dismissed: the real tool's stderr, exit 1
//   fail     stderr "disk said no", exit 1
//   execute  (default) the script must be exactly
//            do shell script "<AppleScript string>" with administrator privileges
//            whose decoded text equals the contents of $FAKE_OSASCRIPT_EXPECT,
//            where each "<RANDOM>" there stands for 16 lower-case hex digits
//            (the same ones wherever it stands; "<RANDOM2>" for other ones);
//            only then is that text run with sh -c, and its status returned.
// A script that fails the check exits 3 without running anything, so nothing
// but the text the test expected can touch the file system.
// A focus script (tell application "System Events" to set frontmost of (first
// process whose unix id is N) to true) succeeds, in execute mode, when process
// N exists, and fails as the real tool does when it does not.

#include "support/files.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : fallback;
}

// The AppleScript string literal between the fixed head and tail, decoded;
// nothing when the script has another shape or the string ends early.
std::optional<std::string> shell_text_of(std::string_view script) {
    constexpr std::string_view kHead = "do shell script \"";
    constexpr std::string_view kTail = "\" with administrator privileges";
    if (!script.starts_with(kHead) || !script.ends_with(kTail) || script.size() < kHead.size() + kTail.size())
        return std::nullopt;
    std::string_view body = script.substr(kHead.size(), script.size() - kHead.size() - kTail.size());
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '"') return std::nullopt;
        if (body[i] == '\\') {
            if (++i == body.size()) return std::nullopt;
            if (body[i] != '\\' && body[i] != '"') return std::nullopt;
        }
        out += body[i];
    }
    return out;
}

// `text` is `pattern` with each "<RANDOM>" of it taken by 16 lower-case hex
// digits, the same digits wherever the same token stands ("<RANDOM2>" is
// another token, for a second such name).
bool matches(std::string_view text, std::string_view pattern) {
    constexpr std::string_view kHead = "<RANDOM";
    constexpr std::size_t kDigits = 16;
    std::map<std::string, std::string, std::less<>> bound;
    while (true) {
        const auto at = pattern.find(kHead);
        if (at == std::string_view::npos) return text == pattern;
        const auto close = pattern.find('>', at);
        if (close == std::string_view::npos) return text == pattern;
        const std::string token(pattern.substr(at, close + 1 - at));
        if (text.substr(0, at) != pattern.substr(0, at) || text.size() < at + kDigits) return false;
        const std::string digits(text.substr(at, kDigits));
        for (char c : digits)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        if (auto [it, fresh] = bound.emplace(token, digits); !fresh && it->second != digits) return false;
        text.remove_prefix(at + kDigits);
        pattern.remove_prefix(close + 1);
    }
}

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "-e") return fail(2, "fake osascript: expected -e <script>");
    const std::string script = argv[2];
    if (auto log = env_or("FAKE_OSASCRIPT_LOG", ""); !log.empty()) {
        std::ofstream out(log, std::ios::app);
        out << nlohmann::json{{"script", script}}.dump() << "\n";
    }

    const std::string mode = env_or("FAKE_OSASCRIPT_MODE", "execute");
    if (mode == "cancel") return fail(1, "0:1: execution error: User canceled. (-128)");
    if (mode == "fail") return fail(1, "disk said no");

    constexpr std::string_view kFocusHead =
        "tell application \"System Events\" to set frontmost of (first process whose unix id is ";
    constexpr std::string_view kFocusTail = ") to true";
    if (std::string_view(script).starts_with(kFocusHead) && std::string_view(script).ends_with(kFocusTail)) {
        const std::string pid = script.substr(kFocusHead.size(), script.size() - kFocusHead.size() - kFocusTail.size());
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            return fail(3, "fake osascript: not a process id: " + pid);
        if (::kill(std::stoi(pid), 0) != 0)
            return fail(1, "0:80: execution error: System Events got an error: Can't get process 1 whose unix id = " +
                               pid + ". Invalid index. (-1719)");
        return 0;
    }

    auto text = shell_text_of(script);
    if (!text) return fail(3, "fake osascript: not a well-formed do shell script: " + script);
    const std::string expect_file = env_or("FAKE_OSASCRIPT_EXPECT", "");
    if (expect_file.empty()) return fail(3, "fake osascript: FAKE_OSASCRIPT_EXPECT is not set");
    const std::string expected = vo::test::read_file(expect_file);
    if (!matches(*text, expected)) return fail(3, "fake osascript: shell text\n" + *text + "\nexpected\n" + expected);

    std::fflush(nullptr);
    execl("/bin/sh", "sh", "-c", text->c_str(), static_cast<char*>(nullptr));
    return fail(127, "fake osascript: cannot run sh");
}
