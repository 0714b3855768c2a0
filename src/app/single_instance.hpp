#pragma once
// One running instance per user: a lock file and a Unix socket inside the
// application's 0700 home. A second launch hands its arguments to the first
// instance over the socket and ends; the first instance accepts them only from
// a peer of its own user.

#include "foundation/io/unique_fd.hpp"

#include <chrono>
#include <cstddef>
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

// The largest launch a running instance takes, in bytes of the message that
// carries it (the arguments and the working directory as JSON text). A
// longer one is refused at once with its size, never retried.
inline constexpr std::size_t kMaxLaunchBytes = 4 * 1024 * 1024;

// The refusal of a launch of `size` bytes, over kMaxLaunchBytes.
[[nodiscard]] std::string launch_too_long_message(std::size_t size);

// How long a second launch keeps trying to hand itself to the running
// instance (which may be starting up, or busy) before it gives up.
inline constexpr std::chrono::milliseconds kForwardPatience{10'000};

class SingleInstance {
public:
    // Stops taking launches (see stop_taking_launches), then lets go of the lock.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct Forwarded {};
    // The first instance gets a SingleInstance that holds the lock. While
    // another process holds it, `launch` is forwarded to that process,
    // retrying for up to `patience`, and the result is Forwarded; when that
    // fails the result is an error and the caller must not start: the lock
    // alone decides, never whether the holder answers. Should the holder end
    // meanwhile, this launch takes the lock and becomes the first instance.
    using Outcome = std::expected<std::variant<std::unique_ptr<SingleInstance>, Forwarded>, std::string>;
    static Outcome acquire(const std::filesystem::path& dir, const SecondLaunch& launch,
                           std::chrono::milliseconds patience = kForwardPatience);

    // Starts taking second launches on a thread of its own, acknowledging each
    // as it arrives. Launches wait until a handler is set (`deliver_to`), so
    // this can run as early in start-up as the lock is held.
    void serve();
    // Hands every held launch, then each later one, to `on_launch` in order of
    // arrival (on the serving thread, or on this one for those already held).
    void deliver_to(std::function<void(SecondLaunch)> on_launch);
    // serve() and deliver_to(on_launch) in one call.
    void serve(std::function<void(SecondLaunch)> on_launch);

    // Closes the socket and removes its file, keeping the lock: a launch from
    // now on waits for the lock instead of handing itself to an instance that
    // is quitting, and then starts anew.
    void stop_taking_launches();

    // Stops taking launches and removes the lock file, still holding the
    // lock: for a start that ends before it runs, so it leaves no file behind.
    void remove_lock_file();

    [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }

private:
    struct Inbox;
    SingleInstance(foundation::UniqueFd lock_fd, foundation::UniqueFd listen_fd, std::filesystem::path socket_path);
    // Declared in this order so the socket closes before the lock is let go.
    foundation::UniqueFd lock_fd_;
    foundation::UniqueFd listen_fd_;
    std::filesystem::path socket_path_;
    std::shared_ptr<Inbox> inbox_;
    bool serving_ = false;
};

}  // namespace vo::app
