#pragma once
// The page's calls of the self-update plug-in ("plugin:updater|check",
// "|download", "|install", "|download_and_install") and of the relaunch
// ("plugin:process|restart"). Downloads report progress as events named
// "plugin:updater:download-<rid>", after the update's handle.

#include "app/update/updater.hpp"
#include "foundation/events.hpp"
#include "ipc/command.hpp"

#include <functional>
#include <memory>
#include <string>

namespace vo::foundation::json {
class Value;
}

namespace vo::app::update {

class UpdaterPlugin {
public:
    // `restart` ends the application and starts it again; called once, on a
    // worker thread. Download progress goes out through `events`, which drops
    // it once the window is gone.
    UpdaterPlugin(std::shared_ptr<Updater> updater, std::shared_ptr<foundation::events::EventSink> events,
                  std::function<void()> restart);

    // False when `cmd` is not one of its commands. Otherwise the work runs off
    // the calling thread and `deliver` gets the reply: the value, or the
    // failure's text.
    bool answer(const std::string& cmd, const foundation::json::Value* args, std::function<void(ipc::Reply)> deliver);

private:
    std::shared_ptr<Updater> updater_;
    std::shared_ptr<foundation::events::EventSink> events_;
    std::function<void()> restart_;
};

// The event a download of update `rid` reports its progress under.
[[nodiscard]] std::string download_event_name(std::uint32_t rid);

}  // namespace vo::app::update
