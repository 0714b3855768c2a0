#pragma once
// What the Houdini processes the launch started hold of the package store, so
// that no removal deletes a version one of them loaded. Each record is kept
// in memory and in a small file of the application's own beside sessions.json
// (launch-holds.json, mode 0600), so it outlives a restart of the application
// whether or not that Houdini's session ever reached sessions.json. A record
// names its Houdini by process id and the start the kernel recorded for that
// process: a process id used again by another program holds nothing.
//
//   holds.record({session_id, *process_key(pid), paths});   // at the spawn
//   holds.release(session_id);                               // when it ends
//   for (const auto& hold : holds.live()) ...                // the guard
//
// A launch under way holds its project's package folders from the moment it
// writes them until its Houdini has a record of its own:
//
//   auto pending = holds.hold_while_launching(project_id, {packages_dir});
//
// A run that registers no session (a hython run, a project script) is kept
// the same way, under an id of its own that is no session's ("hython-<uuid>").
//
// A record is dropped only when its process is known to have ended: one
// whose process cannot be told (its entry in /proc unreadable, a boot id
// missing) holds on. The file is the application's own yet read as untrusted
// input: opened without following a link and without blocking, a regular
// file of at most kMaxFileBytes only; one that is not, or does not parse, is
// set aside as "launch-holds.json.bad-<UTC stamp>" and a new one written.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vo::session {

// One process as the kernel knows it: its id, its start in clock ticks after
// boot and the boot it started in.
struct ProcessKey {
    std::uint32_t pid = 0;
    std::uint64_t start_ticks = 0;
    std::string boot_id;
    friend bool operator==(const ProcessKey&, const ProcessKey&) = default;
};

// The key of the process `pid` as it runs now; none when there is none or it
// has ended (a zombie).
[[nodiscard]] std::optional<ProcessKey> process_key(std::uint32_t pid);

// What one launched Houdini (or run without a session) holds: the absolute
// paths its package files named when it was started.
struct LaunchHold {
    std::string session_id;
    ProcessKey process;
    std::vector<std::string> paths;
    friend bool operator==(const LaunchHold&, const LaunchHold&) = default;
};

// The package folders a launch under way gave its Houdini, and the project.
struct LaunchingHold {
    std::string project_id;
    std::vector<std::filesystem::path> package_dirs;
};

class LaunchHolds {
public:
    // The largest file read; a bigger one is set aside.
    static constexpr std::size_t kMaxFileBytes = 16u << 20;

    // Records kept in `file`; without one they live in memory only.
    explicit LaunchHolds(std::optional<std::filesystem::path> file);
    LaunchHolds(const LaunchHolds&) = delete;
    LaunchHolds& operator=(const LaunchHolds&) = delete;

    // launch-holds.json in ~/.vostrelle; memory only without a home.
    [[nodiscard]] static std::shared_ptr<LaunchHolds> beside_sessions();

    // Keeps `hold` (replacing one of the same session) in memory and the file.
    // False when it could not be kept even in memory.
    bool record(LaunchHold hold);
    // Drops the record of `session_id`.
    void release(const std::string& session_id);
    // Drops the records whose process is known to have ended (the start-up
    // calls it).
    void drop_ended();
    // The records whose process runs now or cannot be told to have ended. A
    // file that cannot be read now (an error that may pass) is tried again on
    // every call; its records count once it reads.
    [[nodiscard]] std::vector<LaunchHold> live();
    // record, release and drop_ended never throw: they run on the reaper's and
    // the wait threads, and what they cannot do is logged.

    // Held while it lives; move-only. The holds must outlive it.
    class Pending {
    public:
        Pending() = default;
        Pending(Pending&& other) noexcept;
        Pending& operator=(Pending&& other) noexcept;
        ~Pending();

    private:
        friend class LaunchHolds;
        Pending(LaunchHolds* holds, std::uint64_t id) : holds_(holds), id_(id) {}
        LaunchHolds* holds_ = nullptr;
        std::uint64_t id_ = 0;
    };
    // Holds what the package files in `package_dirs` name, whenever asked,
    // until the returned value goes.
    [[nodiscard]] Pending hold_while_launching(std::string project_id, std::vector<std::filesystem::path> package_dirs);
    // The launches under way.
    [[nodiscard]] std::vector<LaunchingHold> launching() const;

private:
    void load_locked();
    void read_locked();
    void set_aside_locked(const std::string& why);
    void drop_ended_locked();
    void save_locked();
    void end_pending(std::uint64_t id);

    std::optional<std::filesystem::path> file_;
    mutable std::mutex mutex_;
    // False until the file was read (or found missing, or set aside): until
    // then it is never written, so a read error cannot lose its records.
    bool loaded_ = false;
    std::vector<LaunchHold> records_;
    std::uint64_t next_pending_ = 0;
    std::vector<std::pair<std::uint64_t, LaunchingHold>> pending_;
};

}  // namespace vo::session
