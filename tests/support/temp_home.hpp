#pragma once
// TempHome: a throw-away home for one test.
//
//   TEST(Credentials, Roundtrip) {
//       vo::test::TempHome home;            // HOME now points into a fresh folder
//       auto dir = vo::foundation::paths::vostrelle_dir();   // == home.vostrelle()
//       ...
//   }                                        // environment restored, folder removed
//
// It creates a fresh folder under /tmp (short, so Unix socket paths inside it
// stay far below the 108-byte limit) and points at it:
//   HOME             -> root()/home      (created, empty; ~/.vostrelle is not created)
//   XDG_CONFIG_HOME  -> home()/.config
//   XDG_DATA_HOME    -> home()/.local/share
//   XDG_CACHE_HOME   -> home()/.cache
//   XDG_STATE_HOME   -> home()/.local/state
//   XDG_RUNTIME_DIR  -> root()/run       (created, mode 0700)
//   TMPDIR           -> root()/tmp       (created)
// The XDG folders are not created. The destructor restores every variable to
// its earlier value (or unsets it) and removes the folder. Not copyable; one at
// a time per process (the environment is process-wide), and tests that use it
// must not run threads that read these variables concurrently.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vo::test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path vostrelle() const { return home_ / ".vostrelle"; }
    std::filesystem::path tmp() const { return root_ / "tmp"; }

    // Writes `contents` to home()/relative, creating parent folders; returns the path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view contents) const;

    // Sets (or, with nullopt, unsets) a variable until this TempHome ends.
    void set_env(const std::string& name, const std::optional<std::string>& value);

private:
    std::filesystem::path root_;
    std::filesystem::path home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vo::test
