/*
 * Points the process-wide logger at a file in the given folder and stops it again on destruction.
 * Reading flushes the logger first, then loads the whole file anew, so each call sees what was
 * logged before it; messages() filters what lines() returns.
 */
#include "support/log_capture.hpp"

#include "foundation/log/log.hpp"
#include "foundation/log/log_file.hpp"

#include <fstream>

namespace vo::test {

LogCapture::LogCapture(std::filesystem::path dir) : dir_(std::move(dir)) {
    foundation::log::FileLogOptions options;
    options.console = false;
    foundation::log::start_file_logging(dir_, options);
}

LogCapture::~LogCapture() { foundation::log::stop_file_logging(); }

std::vector<std::string> LogCapture::lines() const {
    foundation::log::flush();
    std::vector<std::string> out;
    std::ifstream in(dir_ / foundation::log::kLogFileName, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> LogCapture::messages(std::string_view target, std::string_view containing) const {
    // "[date][time][target][LEVEL] message"
    const std::string marker = "][" + std::string(target) + "][";
    std::vector<std::string> out;
    for (const auto& line : lines()) {
        // The brackets on both sides make the whole target match: "net" does not find "net::http".
        const auto at = line.find(marker);
        if (at == std::string::npos) continue;
        const auto level_start = at + marker.size();
        const auto level_end = line.find("] ", level_start);
        if (level_end == std::string::npos) continue;
        // In "[d][t][net][WARN] boom" the marker ends just before WARN and "] " closes the level,
        // which gives "WARN boom".
        std::string message = line.substr(level_end + 2);
        // An empty `containing` is found in every message, so the default filters nothing out.
        if (message.find(containing) == std::string::npos) continue;
        out.push_back(line.substr(level_start, level_end - level_start) + " " + message);
    }
    return out;
}

}  // namespace vo::test
