#pragma once
// What the settings commands need of the desktop shell, which lives in a
// later layer and registers itself under this type at start-up.

#include <expected>
#include <string>

namespace vo::commands::settings {

class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    // Writes the main window's placement now; returns once it is written.
    virtual void save_window_placement() = 0;
    // Opens an absolute local path with the desktop's default application.
    [[nodiscard]] virtual std::expected<void, std::string> open_path(const std::string& path) = 0;
};

}  // namespace vo::commands::settings
