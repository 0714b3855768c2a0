#include "foundation/log/log.hpp"

#include "foundation/io/file_write.hpp"
#include "foundation/io/stamped_names.hpp"
#include "foundation/io/write_all.hpp"
#include "foundation/log/line_cut.hpp"
#include "foundation/log/log_file.hpp"
#include "foundation/log/redact.hpp"
#include "foundation/text/utf8.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace vo::foundation::log {
namespace fs = std::filesystem;

namespace {

struct Filter {
    std::atomic<int> default_level{static_cast<int>(Level::Info)};
    // The most verbose level any target may use: lets enabled() refuse most
    // trace and debug calls without a lock.
    std::atomic<int> max_level{static_cast<int>(Level::Debug)};
    // The least verbose level any target uses: lines at or below it pass
    // without a lock.
    std::atomic<int> min_level{static_cast<int>(Level::Info)};
    std::shared_mutex mutex;
    std::vector<std::pair<std::string, Level>> prefixes{
        {"vostrelle_desktop_lib", Level::Debug},
        {"quarn_core", Level::Debug},
        {"quarn_config", Level::Debug},
        {"quarn_package", Level::Debug},
    };

    void recompute_max() {
        int max = default_level.load();
        int min = max;
        for (const auto& [prefix, level] : prefixes) {
            max = std::max(max, static_cast<int>(level));
            min = std::min(min, static_cast<int>(level));
        }
        max_level.store(max);
        min_level.store(min);
    }
};

struct Output {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::sink> file;
    std::shared_ptr<spdlog::sinks::sink> console;
    std::shared_ptr<const std::string> home;  // null: redact::home()
};

// Never destroyed: lines logged from other objects' destructors at exit must
// still find the logger.
Filter& filter() {
    static auto* instance = new Filter;
    return *instance;
}
Output& output() {
    static auto* instance = new Output;
    return *instance;
}

// The local date and time now in `format` (strftime's).
std::string local_now(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buffer[32];
    const size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
}

// The log file, opened as every file written in place is (never through a
// link at its name, never waiting on a FIFO, close-on-exec so a program this
// one starts never holds it). Once a line would take it past its cap it is
// moved aside to "vostrelle.<local date-time>.log" (".<n>.log" for a second
// one within the same second) and a new one is begun; only the few set aside
// last are kept, whatever their stamps say (local time steps back an hour
// once a year). When the new file cannot be opened (no free descriptor or
// inode for a moment), each later line tries again; meanwhile lines reach
// standard output only.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Throws spdlog::spdlog_ex when the file cannot be opened.
    LogFileSink(fs::path path, std::size_t max_size, std::size_t max_files)
        : path_(std::move(path)),
          rotated_prefix_(path_.stem().string() + "."),
          rotated_suffix_(path_.extension().string()),
          max_size_(max_size),
          max_files_(max_files) {
        fd_ = open();
        size_ = current_size();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        if (!fd_) {
            fd_ = open();
            size_ = current_size();
        }
        if (size_ + formatted.size() > max_size_ && current_size() > 0) rotate();
        if (!write_all(fd_.get(), std::string_view(formatted.data(), formatted.size())))
            spdlog::throw_spdlog_ex("Failed writing to file " + path_.string(), errno);
        size_ += formatted.size();
    }

    // Every line is written through to the file as it comes.
    void flush_() override {}

private:
    [[nodiscard]] UniqueFd open() const {
        auto fd = open_for_writing(path_, Existing::Append);
        if (!fd)
            spdlog::throw_spdlog_ex(
                fmt::format("Failed opening file {} for writing: {}", path_.string(), fd.error().message()));
        return std::move(*fd);
    }

    [[nodiscard]] std::size_t current_size() const {
        struct stat st {};
        return ::fstat(fd_.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    }

    [[nodiscard]] StampedNames rotated_names() const {
        return {.prefix = rotated_prefix_,
                .stamp_form = "####-##-##_##-##-##",
                .separator = '.',
                .suffix = rotated_suffix_};
    }

    // Whether the name still holds the file this sink writes: whatever else
    // stands there (the user's, or put there since) is not moved aside.
    [[nodiscard]] bool at_its_name() const {
        struct stat named {};
        struct stat held {};
        return ::lstat(path_.c_str(), &named) == 0 && ::fstat(fd_.get(), &held) == 0 && named.st_dev == held.st_dev &&
               named.st_ino == held.st_ino;
    }

    void rotate() {
        if (at_its_name()) {
            auto aside = move_to_stamped(path_, path_.parent_path(), rotated_names(), local_now("%Y-%m-%d_%H-%M-%S"));
            if (!aside) {
                // The file still never grows past its cap.
                if (::ftruncate(fd_.get(), 0) != 0)
                    spdlog::throw_spdlog_ex("Failed truncating file " + path_.string(), errno);
                size_ = 0;
                return;
            }
            set_aside_.insert(set_aside_.begin(), std::move(*aside));
        }
        // The full file stays open until its successor is: a failed open
        // leaves no descriptor behind, and the next line tries again.
        auto next = UniqueFd();
        try {
            next = open();
        } catch (...) {
            fd_.reset();
            throw;
        }
        fd_ = std::move(next);
        size_ = current_size();
        (void)remove_older_stamped(path_.parent_path(), rotated_names(), max_files_, set_aside_);
        if (set_aside_.size() > max_files_) set_aside_.resize(max_files_);
    }

    fs::path path_;
    std::string rotated_prefix_;
    std::string rotated_suffix_;
    std::size_t max_size_;
    std::size_t max_files_;
    UniqueFd fd_;
    std::size_t size_ = 0;
    // The files this sink moved aside and still keeps, newest first: their
    // order is known here whatever the clock did in between.
    std::vector<fs::path> set_aside_;
};

void emit(spdlog::sinks::sink& sink, const std::string& line) {
    spdlog::details::log_msg msg(spdlog::string_view_t{}, spdlog::level::info,
                                 spdlog::string_view_t(line.data(), line.size()));
    sink.log(msg);
    sink.flush();
}

}  // namespace

std::string_view level_name(Level level) {
    static constexpr std::string_view kNames[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    return kNames[static_cast<int>(level)];
}

bool enabled(Level level, std::string_view target) {
    auto& f = filter();
    int wanted = static_cast<int>(level);
    if (wanted > f.max_level.load(std::memory_order_relaxed)) return false;
    if (wanted <= f.min_level.load(std::memory_order_relaxed)) return true;
    std::shared_lock lock(f.mutex);
    size_t best = 0;
    int allowed = f.default_level.load(std::memory_order_relaxed);
    for (const auto& [prefix, prefix_level] : f.prefixes) {
        if (prefix.size() >= best && target.starts_with(prefix)) {
            best = prefix.size();
            allowed = static_cast<int>(prefix_level);
        }
    }
    return wanted <= allowed;
}

void set_default_level(Level level) {
    auto& f = filter();
    std::unique_lock lock(f.mutex);
    f.default_level.store(static_cast<int>(level));
    f.recompute_max();
}

void set_target_level(std::string_view prefix, Level level) {
    auto& f = filter();
    std::unique_lock lock(f.mutex);
    for (auto& entry : f.prefixes) {
        if (entry.first == prefix) {
            entry.second = level;
            f.recompute_max();
            return;
        }
    }
    f.prefixes.emplace_back(std::string(prefix), level);
    f.recompute_max();
}

void write(Level level, std::string_view target, std::string_view message) {
    try {
        auto& out = output();
        std::shared_ptr<const std::string> home;
        {
            std::lock_guard lock(out.mutex);
            home = out.home;
        }
        // Only the message comes from outside; stamp, target and level are ours.
        std::string body =
            cut_text(escape_line(redact::redact_with_home(message, home ? *home : redact::home())), kMaxMessageBytes);
        std::string line =
            fmt::format("{}[{}][{}] {}", local_now("[%Y-%m-%d][%H:%M:%S]"), target, level_name(level), body);

        std::lock_guard lock(out.mutex);
        if (!out.file) {
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stderr);
            return;
        }
        if (out.console) {
            try {
                emit(*out.console, line);
            } catch (...) {
                // A closed standard output must not cost the file its line.
            }
        }
        emit(*out.file, line);
    } catch (...) {
        // The log is best effort: a full disk or a failed rotation drops the line.
    }
}

std::string escape_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string cut_text(std::string_view text, std::size_t limit, std::uint64_t already_cut) {
    if (text.size() <= limit && already_cut == 0) return std::string(text);
    const std::string_view kept = foundation::utf8::first_bytes(text, limit);
    const std::uint64_t cut = already_cut + (text.size() - kept.size());
    return fmt::format("{} \u2026 [cut {} bytes]", kept, cut);
}

void prepare_log_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
}

void keep_previous_log(const fs::path& dir) {
    std::error_code ec;
    fs::rename(dir / kLogFileName, dir / kPreviousLogFileName, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        std::fprintf(stderr, "Failed to rotate previous session log: %s\n", ec.message().c_str());
}

bool init_file_logging(const fs::path& dir, const FileLogOptions& options) {
    std::shared_ptr<spdlog::sinks::sink> file;
    std::shared_ptr<spdlog::sinks::sink> console;
    try {
        file = std::make_shared<LogFileSink>(dir / kLogFileName, static_cast<std::size_t>(options.max_file_bytes),
                                             options.rotated_files);
        file->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
        if (options.console) {
            console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
            console->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to open log file in %s: %s\n", dir.c_str(), e.what());
        return false;
    }
    auto& out = output();
    std::lock_guard lock(out.mutex);
    out.file = std::move(file);
    out.console = std::move(console);
    out.home = options.home ? std::make_shared<const std::string>(*options.home) : nullptr;
    return true;
}

bool start_file_logging(const fs::path& dir, const FileLogOptions& options) {
    prepare_log_folder(dir);
    keep_previous_log(dir);
    return init_file_logging(dir, options);
}

void stop_file_logging() {
    auto& out = output();
    std::lock_guard lock(out.mutex);
    out.file.reset();
    out.console.reset();
    out.home.reset();
}

void flush() {
    auto& out = output();
    std::lock_guard lock(out.mutex);
    try {
        if (out.file) out.file->flush();
        if (out.console) out.console->flush();
    } catch (...) {
    }
    std::fflush(stderr);
}

}  // namespace vo::foundation::log
