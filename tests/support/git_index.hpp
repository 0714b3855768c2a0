#pragma once
// A git index registry built by a test: a real repository in a folder of its
// own, with one JSON Lines file per package, committed with the real `git`.
//
//   vo::test::GitIndex index(home.root() / "index");   // git init, config.json committed
//   index.add_line("acme/tools", R"({"name":"acme/tools","vers":"1.0.0","dl":"https://x/t.zip"})");
//   index.commit("publish tools 1.0.0");
//   // configure a git registry with index.url() ("file:///..."), then clone it
//
// Commits carry a fixed author and committer through the environment of the
// git runs, so nothing depends on the user's git configuration.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vo::test {

class GitIndex {
public:
    // Creates the repository with a root config.json (unless told otherwise)
    // and commits it.
    explicit GitIndex(std::filesystem::path dir, bool with_config = true);

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
    [[nodiscard]] std::string url() const { return "file://" + dir_.string(); }

    // Appends one line to <dir>/<creator>/<slug>.json (the name lower-cased).
    void add_line(std::string_view package, std::string_view line);
    // Writes any file below the index, replacing it.
    void write(const std::filesystem::path& relative, std::string_view contents);
    // Stages everything and commits.
    void commit(std::string_view message);

    // Runs git with `args` in the index; throws with git's output on failure.
    void git(const std::vector<std::string>& args) const;

private:
    std::filesystem::path dir_;
};

}  // namespace vo::test
