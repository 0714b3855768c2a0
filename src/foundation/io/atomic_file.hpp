#pragma once
// Replacing a file's whole contents so that readers see either the old or the
// new bytes, never a mix. Shared by the application's own writes
// (paths::write_atomic, paths::write_atomic_0600) and the package library's
// atomic writer, which keep their own rules on top of it.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vo::foundation::atomic_file {

// The step of a replacing write that failed.
enum class Step {
    CreateParents,  // creating the target's missing parent folders
    Stage,          // creating or writing the temporary sibling
    Commit,         // renaming the temporary sibling over the target
};

struct WriteError {
    Step step;
    std::filesystem::path path;  // the target, never the temporary name
    std::error_code code;        // the operating system's error, unchanged

    // "failed to write /x/y: No such file or directory"
    [[nodiscard]] std::string message() const;
};

enum class Parents { Create, MustExist };

// What a file already standing at the target gives the new one. A file of
// another program or of the user (settings a user keeps at 0600 for a secret
// in it, a studio file shared with a team's group, an AppImage) keeps its
// permission bits, its group where this process may give it (it is a member
// of that group, or is root) and, when this process runs as root, its owner.
// The new file is never open to anyone the old one was closed to: where the
// group cannot be kept, the new group's and the others' bits are what the old
// group and the old others both had, and where the owner cannot be kept, no
// more than the old owner had either (0604 becomes 0600, 0646 becomes 0644).
// Setuid and setgid bits are never kept. Everything is judged in the folder
// the rename lands in. A link at the name is replaced by the file; the new
// file takes the bits of the file it led to (as narrowed above), never that
// file's owner or group.
enum class ExistingTarget { TakeNewMode, KeepItsOwnershipAndMode };

// How the temporary sibling is created. `mode` goes through the process's
// umask unless `exact_mode` is set, in which case the file carries exactly
// `mode` before the first byte is written. With `existing`
// KeepItsOwnershipAndMode and a regular file at the target, that file's bits
// are used instead of `mode` (ignored with `exact_mode`: a write that sets its
// own mode keeps it).
struct Options {
    mode_t mode = 0666;
    bool exact_mode = false;
    Parents parents = Parents::Create;
    ExistingTarget existing = ExistingTarget::TakeNewMode;
    // A fixed-name temporary sibling that older writers used; removed after a
    // successful write so a stale copy (possibly of a secret, possibly with a
    // wider mode) does not outlive the crash that left it.
    std::optional<std::filesystem::path> stale_sibling;
    // Syncs the new file to stable storage before the rename and its folder
    // after it, so that a power cut leaves either the old file or the whole
    // new one (the folder's sync is a best effort once the rename is done).
    bool sync = false;
};

// Fills the temporary sibling: writes the new contents to `fd`, which is
// open for writing at its start and already carries its final owner, group
// and bits. An error stops the write before the rename: the temporary is
// removed and the target left as it was. Errors that are not the operating
// system's are the filler's to keep; it returns any code it likes for them.
using Filler = std::function<std::error_code(int fd)>;

// Writes `bytes` to a new temporary sibling of `target` (unique name,
// O_CREAT|O_EXCL|O_NOFOLLOW, created with the mode of `options`), then renames
// it over `target` in one step. The target's folder is opened once: what
// stands at the name is read, the temporary made and the rename done in that
// one folder, whatever is swapped in at its path meanwhile. On failure the
// target is untouched and the temporary sibling is removed. Nothing is synced
// to stable storage unless `options.sync` says so.
[[nodiscard]] std::expected<void, WriteError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                           const Options& options = {});

// As replace_file, with the contents streamed in by `fill` rather than held
// whole in memory (a download of hundreds of megabytes, checked as it is
// copied). A failure of `fill` is a Stage failure with the code it returned.
[[nodiscard]] std::expected<void, WriteError> replace_file_with(const std::filesystem::path& target, const Filler& fill,
                                                                const Options& options = {});

// The unique temporary name used for `target`: "<name>.<random>.tmp" in the
// same folder, so the final rename never crosses file systems.
[[nodiscard]] std::filesystem::path unique_tmp_sibling(const std::filesystem::path& target);

// Whether `file_name` has the form of unique_tmp_sibling's names.
[[nodiscard]] bool is_unique_tmp_name(std::string_view file_name);

// Removes the temporary siblings (files, not links followed) that writes into
// `dir` left behind when the process died before its rename: names of the
// unique form, and "<name>.tmp" when `legacy` says so. Only `dir` itself is
// searched. Call it before this process starts writing there. Returns how
// many were removed; failures are skipped.
enum class Legacy { Keep, Remove };
std::size_t remove_stale_tmp_siblings(const std::filesystem::path& dir, Legacy legacy = Legacy::Keep);

}  // namespace vo::foundation::atomic_file
