#pragma once
// LogCapture: sends the application log to a file for the length of a test
// and reads back what was written.
//
//   vo::test::TempHome home;
//   vo::test::LogCapture log(home.root() / "logs");
//   ... code that logs ...
//   EXPECT_EQ(log.messages("vostrelle_desktop_lib::utils::process", "[my-label]"),
//             (std::vector<std::string>{"WARN [my-label] boom"}));
//
// Lines keep the logger's own form, so redaction and escaping are what the
// real file holds. One capture at a time per process (the logger is global).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vo::test {

class LogCapture {
public:
    explicit LogCapture(std::filesystem::path dir);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line written so far, as in the file.
    [[nodiscard]] std::vector<std::string> lines() const;
    // "LEVEL message" for each line of `target` whose message contains
    // `containing`, in the order written.
    [[nodiscard]] std::vector<std::string> messages(std::string_view target, std::string_view containing = {}) const;

private:
    std::filesystem::path dir_;
};

}  // namespace vo::test
