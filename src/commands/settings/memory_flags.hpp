#pragma once
// Settings held in memory only, shared as managed state.

#include <atomic>

namespace vo::commands::settings {

// Whether closing the main window hides it to the tray. Set at every launch;
// never persisted.
struct MinimizeToTrayFlag {
    std::atomic<bool> value{true};
};

}  // namespace vo::commands::settings
