#pragma once
// One running instance per user: a lock file and a Unix socket inside the
// application's 0700 home. A second launch hands its arguments to the first
// instance over the socket and ends; the first instance accepts them only from
// a peer of its own user.

#include "foundation/io/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vo::app {

struct SecondLaunch {
    std::vector<std::string> argv;  // the new launch's arguments, executable first
    std::string cwd;
};

class SingleInstance {
public:
    ~SingleInstance() = default;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct Forwarded {};
    // The first instance gets a SingleInstance that holds the lock; a later one
    // forwards `launch` to the first and gets Forwarded; an error says why
    // neither worked.
    using Outcome = std::expected<std::variant<std::unique_ptr<SingleInstance>, Forwarded>, std::string>;
    static Outcome acquire(const std::filesystem::path& dir, const SecondLaunch& launch);

    // Serves second launches on a thread of its own; `on_launch` runs on that
    // thread once per accepted launch.
    void serve(std::function<void(SecondLaunch)> on_launch);

    [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }

private:
    SingleInstance(foundation::UniqueFd lock_fd, foundation::UniqueFd listen_fd, std::filesystem::path socket_path);
    // Declared in this order so the socket closes before the lock is let go.
    foundation::UniqueFd lock_fd_;
    foundation::UniqueFd listen_fd_;
    std::filesystem::path socket_path_;
};

}  // namespace vo::app
