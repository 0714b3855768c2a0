/*
 * Runs xdg-open on a path and picks the opener a command gets: a registered one, or a shared
 * default that wraps that run. open_with_system blocks until the child has ended and turns a
 * failed start, a failed wait or a bad exit into one error text.
 */
#include "commands/table/folder_opener.hpp"

#include "commands/table/command.hpp"
#include "foundation/process/child_process.hpp"

#include <fmt/format.h>

namespace vo::commands::table {

std::expected<void, std::string> open_with_system(const std::string& path) {
    namespace process = foundation::process;
    process::Command cmd{.program = "xdg-open", .args = {path}};
    cmd.in = process::Stdio::inherit();
    cmd.out = process::Stdio::inherit();
    cmd.err = process::Stdio::inherit();
    auto child = process::spawn(cmd);
    if (!child) return std::unexpected(fmt::format("could not start xdg-open: {}", child.error().message()));
    const auto status = child->wait();
    if (!status) return std::unexpected(fmt::format("could not wait for xdg-open: {}", status.error().message()));
    if (status->success()) return {};
    // Exit code 3 gives "xdg-open exited with status 3"; a child that ended without a code falls
    // through to the last return.
    if (const auto code = status->code()) return std::unexpected(fmt::format("xdg-open exited with status {}", *code));
    return std::unexpected(std::string("xdg-open ended abnormally"));
}

FolderOpener system_folder_opener() { return FolderOpener{open_with_system}; }

const FolderOpener& folder_opener(const Context& ctx) {
    // Static because a reference to it is returned and must outlive the call.
    static const FolderOpener system = system_folder_opener();
    if (ctx.state != nullptr) {
        // An opener registered with an empty function is passed over, since calling an empty
        // std::function throws.
        if (const auto* managed = ctx.state->try_get<FolderOpener>(); managed != nullptr && managed->open)
            return *managed;
    }
    return system;
}

}  // namespace vo::commands::table
