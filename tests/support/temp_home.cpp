/*
 * Builds a temporary folder tree and points the home, XDG and temp variables into it, then undoes
 * both on destruction. Every change goes through set_env, which records the earlier value in
 * saved_ first; the destructor replays that list backwards before it deletes the tree.
 */
#include "support/temp_home.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace vo::test {
namespace fs = std::filesystem;

TempHome::TempHome() {
    std::string pattern = "/tmp/vo-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("TempHome: mkdtemp failed");
    root_ = pattern;
    home_ = root_ / "home";
    fs::create_directories(home_);
    fs::create_directories(root_ / "run");
    fs::create_directories(tmp());
    ::chmod((root_ / "run").c_str(), 0700);

    set_env("HOME", home_.string());
    set_env("XDG_CONFIG_HOME", (home_ / ".config").string());
    set_env("XDG_DATA_HOME", (home_ / ".local/share").string());
    set_env("XDG_CACHE_HOME", (home_ / ".cache").string());
    set_env("XDG_STATE_HOME", (home_ / ".local/state").string());
    set_env("XDG_RUNTIME_DIR", (root_ / "run").string());
    set_env("TMPDIR", tmp().string());
}

TempHome::~TempHome() {
    // Restore in reverse so a variable set twice ends with its first saved value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
    // The error_code overloads keep filesystem errors from throwing out of the destructor.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto i = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         !ec && i != fs::recursive_directory_iterator(); i.increment(ec)) {
        // A folder is made accessible when visited, before the increment descends into it.
        // Symlinks are left out because permissions follows them and would change a target that
        // may lie outside root_.
        if (i->is_directory(ec) && !i->is_symlink(ec))
            fs::permissions(i->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
}

// An existing file is replaced. Pass a relative path: joining an absolute one would discard home_.
fs::path TempHome::write(const fs::path& relative, std::string_view contents) const {
    fs::path path = home_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("TempHome: cannot write " + path.string());
    return path;
}

void TempHome::set_env(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // Copies the old value before setenv can invalidate the pointer; nullopt records that the
    // variable was unset, which differs from empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

}  // namespace vo::test
