#include "session/launch_holds.hpp"

#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/proc_stat.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace vo::session {

namespace {

namespace fs = std::filesystem;
namespace log = foundation::log;

constexpr std::string_view kTarget = "vostrelle_desktop_lib::session::launch_holds";

// This boot's id: a start in clock ticks means nothing across a reboot.
const std::string& this_boot() {
    static const std::string id = [] {
        auto text = foundation::read_whole_file("/proc/sys/kernel/random/boot_id");
        if (!text) return std::string();
        while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
        return *text;
    }();
    return id;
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

bool still_runs(const ProcessKey& key) {
    const auto now = process_key(key.pid);
    return now && now->start_ticks == key.start_ticks && now->boot_id == key.boot_id;
}

LaunchHolds::LaunchHolds(std::optional<fs::path> file) : file_(std::move(file)), loaded_(!file_) {}

std::shared_ptr<LaunchHolds> LaunchHolds::beside_sessions() {
    auto dir = foundation::paths::vostrelle_dir();
    return std::make_shared<LaunchHolds>(dir ? std::optional(*dir / "launch-holds.json") : std::nullopt);
}

void LaunchHolds::load_locked() {
    if (loaded_) return;
    auto text = foundation::read_whole_file(*file_);
    if (!text && text.error() == std::errc::no_such_file_or_directory) {
        loaded_ = true;
        return;
    }
    if (!text) {
        log::warn(kTarget, "Launch holds: read {} failed: {}; this run's records are kept in memory until it reads",
                  file_->string(), text.error().message());
        return;
    }
    loaded_ = true;
    const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_array()) {
        log::warn(kTarget, "Launch holds: {} is corrupt; starting with no holds from it", file_->string());
        return;
    }
    std::size_t skipped = 0;
    for (const auto& item : doc) {
        auto hold = hold_from_json(item);
        if (!hold) {
            ++skipped;
            continue;
        }
        // A record made in this run while the file could not be read is the newer one.
        if (std::ranges::none_of(records_, [&](const LaunchHold& h) { return h.session_id == hold->session_id; }))
            records_.push_back(std::move(*hold));
    }
    if (skipped > 0)
        log::warn(kTarget, "Launch holds: skipped {} unreadable record(s) in {}", skipped, file_->string());
}

void LaunchHolds::drop_ended_locked() {
    std::erase_if(records_, [](const LaunchHold& hold) { return !still_runs(hold.process); });
}

void LaunchHolds::save_locked() {
    if (!file_ || !loaded_) return;
    auto doc = nlohmann::ordered_json::array();
    for (const auto& hold : records_) doc.push_back(hold_to_json(hold));
    const auto text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (auto written = foundation::paths::write_atomic_0600(*file_, text); !written)
        log::warn(kTarget, "Launch holds: write {} failed: {}", file_->string(), written.error().code.message());
}

void LaunchHolds::record(LaunchHold hold) {
    std::lock_guard lock(mutex_);
    load_locked();
    drop_ended_locked();
    std::erase_if(records_, [&](const LaunchHold& h) { return h.session_id == hold.session_id; });
    records_.push_back(std::move(hold));
    save_locked();
}

void LaunchHolds::release(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    load_locked();
    const auto before = records_.size();
    std::erase_if(records_, [&](const LaunchHold& h) { return h.session_id == session_id; });
    drop_ended_locked();
    if (records_.size() != before) save_locked();
}

void LaunchHolds::drop_ended() {
    std::lock_guard lock(mutex_);
    load_locked();
    const auto before = records_.size();
    drop_ended_locked();
    if (records_.size() != before) save_locked();
}

std::vector<LaunchHold> LaunchHolds::live() {
    std::lock_guard lock(mutex_);
    load_locked();
    std::vector<LaunchHold> out;
    for (const auto& hold : records_)
        if (still_runs(hold.process)) out.push_back(hold);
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
