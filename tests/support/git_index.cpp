/*
 * Builds a git repository on disk by running the git program in its folder. The constructor
 * initialises it and makes the first commit; after that add_line and write change only the working
 * tree, and commit records whatever has gathered there. Each git run goes through git(), which
 * throws when the program cannot start or reports failure.
 */
#include "support/git_index.hpp"

#include "foundation/process/run_process.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace vo::test {

namespace process = vo::foundation::process;

GitIndex::GitIndex(std::filesystem::path dir, bool with_config) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    // Naming the branch keeps it "main" whatever default git is configured with.
    git({"init", "-q", "-b", "main"});
    write("README", "test index\n");
    if (with_config)
        write("config.json", R"({"dl":"https://downloads.invalid"})"
                             "\n");
    commit("create index");
}

void GitIndex::add_line(std::string_view package, std::string_view line) {
    std::string name(package);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "Acme/Tools" becomes acme/tools.json: the slash in the name makes the folder.
    const auto path = dir_ / (name + ".json");
    std::filesystem::create_directories(path.parent_path());
    // Append mode keeps earlier lines, so repeated calls for one package add up in call order.
    std::ofstream(path, std::ios::binary | std::ios::app) << line << "\n";
}

void GitIndex::write(const std::filesystem::path& relative, std::string_view contents) {
    const auto path = dir_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

void GitIndex::commit(std::string_view message) {
    git({"add", "-A"});
    // --allow-empty lets a commit succeed when nothing changed since the last one.
    git({"commit", "-q", "--allow-empty", "-m", std::string(message)});
}

void GitIndex::git(const std::vector<std::string>& args) const {
    process::Command cmd{.program = "git", .args = args, .cwd = dir_};
    cmd.env = {{"GIT_AUTHOR_NAME", "Index Test"},
               {"GIT_AUTHOR_EMAIL", "index@example.invalid"},
               {"GIT_COMMITTER_NAME", "Index Test"},
               {"GIT_COMMITTER_EMAIL", "index@example.invalid"},
               {"GIT_CONFIG_NOSYSTEM", "1"}};
    auto run = process::run(std::move(cmd));
    if (!run) throw std::runtime_error("could not start git: " + run.error().message());
    if (!run->status.success()) throw std::runtime_error("git failed: " + run->err + run->out);
}

}  // namespace vo::test
