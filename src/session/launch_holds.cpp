#include "session/launch_holds.hpp"

#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/io/stamped_names.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/json/bounded_parse.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/proc_stat.hpp"
#include "foundation/text/time.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vo::session {

namespace {

namespace fs = std::filesystem;
namespace log = foundation::log;

constexpr std::string_view kTarget = "vostrelle_desktop_lib::session::launch_holds";

// The records nest three levels deep (the list, a record, its paths); a
// document much deeper is no record file of ours.
constexpr std::size_t kMaxDepth = 16;

std::string read_boot_id() {
    auto text = foundation::read_regular_file("/proc/sys/kernel/random/boot_id", foundation::kTextFileBound);
    if (!text) return {};
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return *text;
}

// This boot's id, empty when it cannot be read: a start in clock ticks means
// nothing across a reboot. Never destroyed: a wait thread may ask for it
// while the exit handlers run.
const std::string& this_boot() {
    static const std::string* const id = new std::string(read_boot_id());
    return *id;
}

// What /proc says of one pid now.
struct Seen {
    enum class State { Gone, Ended, Runs, Unknown } state = State::Unknown;
    std::uint64_t start_ticks = 0;
};

Seen look_at(std::uint32_t pid) {
    if (pid == 0) return {Seen::State::Gone};
    const auto text =
        foundation::read_regular_file("/proc/" + std::to_string(pid) + "/stat", foundation::kTextFileBound);
    if (!text) {
        // Only a missing entry says the process is gone; any other error
        // (no descriptor left, say) says nothing.
        const bool gone =
            text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::no_such_process;
        return {gone ? Seen::State::Gone : Seen::State::Unknown};
    }
    const auto stat = foundation::process::parse_proc_stat(*text);
    if (!stat) return {Seen::State::Unknown};
    return {stat->has_ended() ? Seen::State::Ended : Seen::State::Runs, stat->start_ticks};
}

// Whether a record's process is known to have ended (its pid gone, a zombie,
// or another process started at another time or in another boot; false
// whenever that cannot be told), asking /proc once per pid however many
// records name it.
class ProcessLook {
public:
    bool ended(const ProcessKey& key) {
        auto at = seen_.find(key.pid);
        if (at == seen_.end()) at = seen_.emplace(key.pid, look_at(key.pid)).first;
        const Seen& seen = at->second;
        if (seen.state == Seen::State::Gone) return true;
        if (seen.state == Seen::State::Unknown) return false;
        // Another process under the same pid: the record's has ended, in
        // this boot or another.
        if (seen.start_ticks != key.start_ticks || seen.state == Seen::State::Ended) return true;
        const auto& boot = this_boot();
        if (boot.empty() || key.boot_id.empty()) return false;
        return boot != key.boot_id;
    }

private:
    std::unordered_map<std::uint32_t, Seen> seen_;
};

std::string describe_type(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The record file as found.
struct FileText {
    enum class Kind {
        Text,     // read whole
        Missing,  // no file at the name
        Retry,    // an error that may pass: read again later, never written over
        Bad,      // never a record file: set aside
    } kind;
    std::string text;    // Text
    std::string reason;  // Retry and Bad
};

// What stands at `file` that the reader refused, in words: the name is
// looked at again only to say what it is.
std::string describe_refused(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "not a regular file";
    return describe_type(st.st_mode);
}

// Reads `file` without following a link, without blocking on a FIFO and only
// when it is a regular file of at most `limit` bytes, judged by what was opened.
FileText read_bounded(const fs::path& file, std::size_t limit) {
    const auto refused = [&](std::error_code ec) -> FileText {
        if (ec == std::errc::no_such_file_or_directory) return {FileText::Kind::Missing, {}, {}};
        if (ec == std::errc::is_a_directory) return {FileText::Kind::Bad, {}, "a folder"};
        if (ec == foundation::FileReadErrc::NotRegular) return {FileText::Kind::Bad, {}, describe_refused(file)};
        if (ec.category() == foundation::file_read_category())
            return {FileText::Kind::Bad, {}, foundation::read_error_text(ec, limit)};
        return {FileText::Kind::Retry, {}, ec.message()};
    };
    auto opened = foundation::open_regular_file(file, limit, foundation::Links::Refuse);
    if (!opened) return refused(opened.error());
    auto text = foundation::read_open_file(opened->fd.get(), limit);
    if (!text) return refused(text.error());
    return {FileText::Kind::Text, std::move(*text), {}};
}

// A bad record file is moved to "<name>.bad-<UTC stamp>", or, when that is
// taken, "<name>.bad-<UTC stamp>-<n>" above every n of that stamp. Of the files set
// aside, the newest few are kept to look at; the older go, so that whatever is
// put back at the name again and again does not pile up beside it. Only
// regular files of a name set aside here are counted and removed: a folder,
// a link or anything else is left alone, whatever it is called, for none of
// it can be told from what the user put there.
constexpr std::size_t kKeptAside = 3;

std::string aside_prefix(const fs::path& file) { return file.filename().string() + ".bad-"; }

foundation::StampedNames aside_names(const std::string& prefix) {
    return {.prefix = prefix, .stamp_form = "########T######Z", .separator = '-', .suffix = ""};
}

std::expected<fs::path, std::error_code> move_aside(const fs::path& file) {
    const auto prefix = aside_prefix(file);
    return foundation::move_to_stamped(file, file.parent_path(), aside_names(prefix),
                                       foundation::time::file_stamp(foundation::time::now()));
}

// `aside` is the file just set aside: it is kept whatever its stamp says.
void remove_older_aside(const fs::path& file, const fs::path& aside) {
    const auto prefix = aside_prefix(file);
    for (const auto& failed :
         foundation::remove_older_stamped(file.parent_path(), aside_names(prefix), kKeptAside, std::span(&aside, 1)))
        log::warn(kTarget, "Launch holds: could not remove {}: {}", failed.path.string(), failed.error.message());
}

std::optional<LaunchHold> hold_from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto id = j.find("sessionId");
    const auto pid = j.find("pid");
    const auto ticks = j.find("startTicks");
    const auto boot = j.find("bootId");
    const auto paths = j.find("paths");
    if (id == j.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
    if (pid == j.end() || !pid->is_number_unsigned() || ticks == j.end() || !ticks->is_number_unsigned())
        return std::nullopt;
    if (boot != j.end() && !boot->is_string()) return std::nullopt;
    if (paths == j.end() || !paths->is_array()) return std::nullopt;
    const auto pid_value = pid->get<std::uint64_t>();
    if (pid_value == 0 || pid_value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    LaunchHold hold;
    hold.session_id = id->get<std::string>();
    hold.process.pid = static_cast<std::uint32_t>(pid_value);
    hold.process.start_ticks = ticks->get<std::uint64_t>();
    if (boot != j.end()) hold.process.boot_id = boot->get<std::string>();
    for (const auto& path : *paths) {
        if (!path.is_string()) return std::nullopt;
        hold.paths.push_back(path.get<std::string>());
    }
    return hold;
}

nlohmann::ordered_json hold_to_json(const LaunchHold& hold) {
    return {{"sessionId", hold.session_id},
            {"pid", hold.process.pid},
            {"startTicks", hold.process.start_ticks},
            {"bootId", hold.process.boot_id},
            {"paths", hold.paths}};
}

}  // namespace

std::optional<ProcessKey> process_key(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    const auto stat = foundation::process::read_proc_stat(pid);
    if (!stat || stat->has_ended()) return std::nullopt;
    return ProcessKey{pid, stat->start_ticks, this_boot()};
}

LaunchHolds::LaunchHolds(std::optional<fs::path> file) : file_(std::move(file)), loaded_(!file_) {}

std::shared_ptr<LaunchHolds> LaunchHolds::beside_sessions() {
    auto dir = foundation::paths::vostrelle_dir();
    return std::make_shared<LaunchHolds>(dir ? std::optional(*dir / "launch-holds.json") : std::nullopt);
}

void LaunchHolds::load_locked() {
    if (loaded_) return;
    try {
        read_locked();
    } catch (const std::exception& e) {
        log::warn(kTarget, "Launch holds: read {} failed: {}; this run's records are kept in memory until it reads",
                  file_->string(), e.what());
    }
}

void LaunchHolds::read_locked() {
    auto found = read_bounded(*file_, kMaxFileBytes);
    switch (found.kind) {
        case FileText::Kind::Missing: loaded_ = true; return;
        case FileText::Kind::Retry:
            log::warn(kTarget, "Launch holds: read {} failed: {}; this run's records are kept in memory until it reads",
                      file_->string(), found.reason);
            return;
        case FileText::Kind::Bad: set_aside_locked(found.reason); return;
        case FileText::Kind::Text: break;
    }
    const auto doc = foundation::json::parse_bounded(found.text, foundation::json::JsonComments::Refuse, kMaxDepth);
    found.text = {};
    if (!doc) return set_aside_locked(fmt::format("not a record file: {}", doc.error()));
    if (!doc->is_array()) return set_aside_locked("not a list of records");
    loaded_ = true;
    // A record made in this run while the file could not be read is the
    // newer one; of two in the file, the first counts.
    std::unordered_set<std::string> ids;
    for (const auto& hold : records_) ids.insert(hold.session_id);
    std::size_t skipped = 0;
    for (const auto& item : *doc) {
        auto hold = hold_from_json(item);
        if (!hold) {
            ++skipped;
            continue;
        }
        if (ids.insert(hold->session_id).second) records_.push_back(std::move(*hold));
    }
    if (skipped > 0)
        log::warn(kTarget, "Launch holds: skipped {} unreadable record(s) in {}", skipped, file_->string());
}

void LaunchHolds::set_aside_locked(const std::string& why) {
    if (const auto aside = move_aside(*file_)) {
        log::warn(kTarget, "Launch holds: {} is {}; set aside as {} and written anew", file_->string(), why,
                  aside->string());
        remove_older_aside(*file_, *aside);
    } else {
        log::warn(kTarget, "Launch holds: {} is {} and could not be set aside ({}); written anew in its place",
                  file_->string(), why, aside.error().message());
    }
    loaded_ = true;
    save_locked();
}

void LaunchHolds::drop_ended_locked() {
    ProcessLook look;
    std::erase_if(records_, [&look](const LaunchHold& hold) { return look.ended(hold.process); });
}

void LaunchHolds::save_locked() {
    if (!file_ || !loaded_) return;
    try {
        auto doc = nlohmann::ordered_json::array();
        for (const auto& hold : records_) doc.push_back(hold_to_json(hold));
        const auto text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        if (auto written = foundation::paths::write_atomic_0600(*file_, text); !written)
            log::warn(kTarget, "Launch holds: write {} failed: {}", file_->string(), written.error().code.message());
    } catch (const std::exception& e) {
        log::warn(kTarget, "Launch holds: write {} failed: {}", file_->string(), e.what());
    }
}

bool LaunchHolds::record(LaunchHold hold) {
    try {
        std::lock_guard lock(mutex_);
        load_locked();
        drop_ended_locked();
        std::erase_if(records_, [&](const LaunchHold& h) { return h.session_id == hold.session_id; });
        records_.push_back(std::move(hold));
        save_locked();
        return true;
    } catch (const std::exception& e) {
        log::warn(kTarget, "Launch holds: recording a hold failed: {}", e.what());
        return false;
    }
}

void LaunchHolds::release(const std::string& session_id) {
    try {
        std::lock_guard lock(mutex_);
        load_locked();
        const auto before = records_.size();
        std::erase_if(records_, [&](const LaunchHold& h) { return h.session_id == session_id; });
        drop_ended_locked();
        if (records_.size() != before) save_locked();
    } catch (const std::exception& e) {
        log::warn(kTarget, "Launch holds: releasing {} failed: {}", session_id, e.what());
    }
}

void LaunchHolds::drop_ended() {
    try {
        std::lock_guard lock(mutex_);
        load_locked();
        const auto before = records_.size();
        drop_ended_locked();
        if (records_.size() != before) save_locked();
    } catch (const std::exception& e) {
        log::warn(kTarget, "Launch holds: dropping ended records failed: {}", e.what());
    }
}

std::vector<LaunchHold> LaunchHolds::live() {
    std::lock_guard lock(mutex_);
    load_locked();
    ProcessLook look;
    std::vector<LaunchHold> out;
    for (const auto& hold : records_)
        if (!look.ended(hold.process)) out.push_back(hold);
    return out;
}

LaunchHolds::Pending LaunchHolds::hold_while_launching(std::string project_id, std::vector<fs::path> package_dirs) {
    std::lock_guard lock(mutex_);
    const auto id = ++next_pending_;
    pending_.emplace_back(id, LaunchingHold{std::move(project_id), std::move(package_dirs)});
    return Pending(this, id);
}

std::vector<LaunchingHold> LaunchHolds::launching() const {
    std::lock_guard lock(mutex_);
    std::vector<LaunchingHold> out;
    for (const auto& [id, hold] : pending_) out.push_back(hold);
    return out;
}

void LaunchHolds::end_pending(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [id](const auto& entry) { return entry.first == id; });
}

LaunchHolds::Pending::Pending(Pending&& other) noexcept
    : holds_(std::exchange(other.holds_, nullptr)), id_(std::exchange(other.id_, 0)) {}

LaunchHolds::Pending& LaunchHolds::Pending::operator=(Pending&& other) noexcept {
    if (this != &other) {
        if (holds_ != nullptr) holds_->end_pending(id_);
        holds_ = std::exchange(other.holds_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

LaunchHolds::Pending::~Pending() {
    if (holds_ != nullptr) holds_->end_pending(id_);
}

}  // namespace vo::session
