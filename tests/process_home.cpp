// Linked into every test and benchmark program: the whole process runs with a
// home of its own, made before main() and removed at exit. A test's own
// TempHome comes and goes on top of it, so work that outlives one (a session's
// wait thread saving the registry, a late log line) lands here and never in the
// home of the user who runs the tests.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace {

class ProcessHome {
public:
    ProcessHome() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            (std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "vo-process-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
        const auto home = root_ / "home";
        std::error_code ec;
        std::filesystem::create_directories(home, ec);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    }
    ~ProcessHome() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    ProcessHome(const ProcessHome&) = delete;
    ProcessHome& operator=(const ProcessHome&) = delete;

private:
    std::filesystem::path root_;
};

const ProcessHome process_home;

}  // namespace
