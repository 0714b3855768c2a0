/*
 * Reads /proc for given process ids and judges whether a process belongs to the install of a
 * recorded executable. probe() gathers the facts; runs_program_of() judges them but still goes to
 * the file system to resolve links, and install_program() does both for one id. Paths are made
 * comparable in a fixed order: the deleted mark is dropped, links are resolved, and the result is
 * tested against the install folder. Nothing is cached, so an answer holds for the moment of
 * reading.
 */
#include "session/identity.hpp"

#include "foundation/io/file_read.hpp"
#include "foundation/process/proc_stat.hpp"
#include "foundation/text/utf8.hpp"
#include "model/host_platform.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>

namespace vo::session::identity {

namespace {

namespace fs = std::filesystem;

// Linux appends this to the target of /proc/<pid>/exe once the file has been unlinked.
constexpr std::string_view kDeleted = " (deleted)";

// The command line's arguments after the program (NUL-separated in /proc).
std::vector<std::string> args_of(const std::string& dir) {
    auto text = foundation::read_regular_file(dir + "/cmdline", foundation::kTextFileBound);
    if (!text) return {};
    std::vector<std::string> out;
    std::string_view rest = *text;
    for (bool first = true; !rest.empty(); first = false) {
        // A last argument without its NUL ends at the end of the text. The clamp below matters for
        // the same case, since removing more than is left would be undefined.
        const auto end = std::min(rest.find('\0'), rest.size());
        if (!first) out.push_back(foundation::utf8::from_lossy(rest.substr(0, end)));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return out;
}

// `p` with every link on its way replaced by its target, also where the
// target no longer exists (an install's link after the install was removed).
fs::path through_links(fs::path p) {
    std::error_code ec;
    // canonical() needs the whole path to exist; the loop below handles paths where it does not.
    if (auto real = fs::canonical(p, ec); !ec) return real;
    // A link loop cannot keep this going: each round follows one link.
    for (int hops = 0; hops < 40; ++hops) {
        p = p.lexically_normal();
        fs::path prefix;
        bool followed = false;
        for (auto it = p.begin(); it != p.end() && !followed; ++it) {
            prefix /= *it;
            if (!fs::is_symlink(fs::symlink_status(prefix, ec))) continue;
            const auto target = fs::read_symlink(prefix, ec);
            if (ec) return p;
            // A relative target counts from the folder of the link. With /opt/hfs linking to
            // hfs20, /opt/hfs/bin/houdini becomes /opt/hfs20/bin/houdini, and the next round
            // starts again from the root because the target may hold links too.
            fs::path next = target.is_absolute() ? target : prefix.parent_path() / target;
            for (auto rest = std::next(it); rest != p.end(); ++rest) next /= *rest;
            p = std::move(next);
            followed = true;
        }
        if (!followed) return p;
    }
    return p;
}

// The executable as it was before its file was removed or replaced.
fs::path without_deleted(std::string_view exe) {
    if (exe.ends_with(kDeleted)) {
        std::error_code ec;
        // A file whose real name ends this way still exists, and keeps its name.
        if (!fs::exists(fs::path(exe), ec)) exe.remove_suffix(kDeleted.size());
    }
    return fs::path(exe);
}

// The install a program belongs to: the folder above its "bin" folder, or
// the folder it lies in.
fs::path install_of(const fs::path& program) {
    auto folder = program.parent_path();
    // /opt/hfs20/bin/houdini gives /opt/hfs20, and /opt/tool/run gives /opt/tool.
    if (folder.filename() == "bin" && folder.has_parent_path()) folder = folder.parent_path();
    return folder;
}

// Compares whole path components, so /opt/hfs20.5/bin/x does not lie in /opt/hfs20 as a string
// prefix test would say. The folder itself does not count. The test is purely textual, so callers
// resolve links first.
bool lies_in(const fs::path& path, const fs::path& folder) {
    if (!path.is_absolute() || folder.empty()) return false;
    const auto rel = path.lexically_relative(folder);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

}  // namespace

Snapshot probe(const std::vector<std::uint32_t>& pids) {
    Snapshot out;
    for (const auto pid : pids) {
        const std::string dir = "/proc/" + std::to_string(pid);
        auto comm = foundation::read_regular_file(dir + "/comm", foundation::kTextFileBound);
        if (!comm) continue;
        if (!comm->empty() && comm->back() == '\n') comm->pop_back();
        ProcInfo info;
        info.name = foundation::utf8::from_lossy(*comm);
        std::error_code ec;
        auto exe = fs::read_symlink(dir + "/exe", ec);
        // An unreadable exe link, as for another user's process, leaves exe empty but keeps the
        // process in the map.
        if (!ec) info.exe = foundation::utf8::from_lossy(exe.native());
        const auto stat = foundation::process::read_proc_stat(pid);
        // A zombie still has a readable comm, so its state is what rules it out. If stat cannot be
        // read, the process stays, without a start time.
        if (stat && stat->has_ended()) continue;
        if (stat) info.started_at = foundation::process::started_at(*stat);
        info.args = args_of(dir);
        out.insert_or_assign(pid, std::move(info));
    }
    return out;
}

ExeRule host_exe_rule() {
    return model::host_platform() == model::project::Platform::Macos ? ExeRule::ExactPath : ExeRule::SameInstall;
}

bool runs_program_of(const std::string& exe_path, const ProcInfo& proc, ExeRule rule,
                     std::optional<foundation::time::Timestamp> launched_at) {
    if (rule == ExeRule::ExactPath) return proc.exe && *proc.exe == exe_path;
    const auto install = install_of(through_links(exe_path));
    if (proc.exe && lies_in(through_links(without_deleted(*proc.exe)), install)) return true;
    // With a launch at second 100, a process read as started at 98.5 passes (100.5) and one at 97
    // does not (99).
    if (!launched_at || !proc.started_at || *proc.started_at + kStartSlack < *launched_at) return false;
    // Relative arguments are skipped, as the process's working folder is not known here.
    for (const auto& arg : proc.args)
        if (fs::path(arg).is_absolute() && lies_in(through_links(arg), install)) return true;
    return false;
}

bool runs_as_this_user(std::uint32_t pid) {
    const auto status =
        foundation::read_regular_file("/proc/" + std::to_string(pid) + "/status", foundation::kTextFileBound);
    if (!status) return false;
    // The leading newline ties the match to the start of a line; the five characters are skipped
    // below. The first number after them is the real user id.
    const auto at = status->find("\nUid:");
    if (at == std::string::npos) return false;
    std::string_view rest = std::string_view(*status).substr(at + 5);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    uid_t real = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), real);
    // The parse must have succeeded, or the initial 0 would match when this program runs as root.
    return ec == std::errc{} && end != rest.data() && real == ::getuid();
}

std::optional<std::string> install_program(const std::string& exe_path, std::uint32_t pid) {
    const auto snapshot = probe({pid});
    const auto it = snapshot.find(pid);
    if (it == snapshot.end() || !it->second.exe) return std::nullopt;
    const auto program = through_links(without_deleted(*it->second.exe));
    if (!lies_in(program, install_of(through_links(exe_path)))) return std::nullopt;
    return foundation::utf8::from_lossy(program.native());
}

}  // namespace vo::session::identity
