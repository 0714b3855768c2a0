#pragma once
// What the zip and the tar extractors share: files written with their final
// modes, folders made once each, names split into components and stripped
// of a prefix, and the bounds every archive is held to.

#include "foundation/io/unique_fd.hpp"
#include "quarn/core/archive/fetch_error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quarn::core::archive {

inline constexpr std::string_view kExtractLogTarget = "quarn_core::archive_fetcher::extract";

// Files go to the writing threads a few dozen at a time: one hand-over per
// small file costs more than writing it.
inline constexpr std::size_t kWriteBatchFiles = 32;
inline constexpr std::uint64_t kWriteBatchBytes = 4ull << 20;

// The mode a file ends with, or none to keep the one it was created with.
// A declared mode is narrowed by `umask` as a file the process makes would
// be, so an archive never hands out write bits the user keeps to himself;
// it never makes a setuid, setgid or sticky file, and never locks the owner
// out: a file the user cannot read back fails every later use of the
// package, and one the user cannot write cannot be replaced in place.
[[nodiscard]] std::optional<mode_t> final_mode(const std::filesystem::path& file, std::optional<std::uint32_t> declared,
                                               bool executable, mode_t umask);

// The umask extracted files are narrowed by, read once per archive; the
// owner's bits alone when it cannot be read.
[[nodiscard]] mode_t extraction_umask();

// Runs `extract` on the folder `dest` of a caller that holds no descriptor
// for it: made where missing (with its ancestors), then opened. A refused
// archive leaves none of the folders this call made, as a refusal makes
// nothing; a folder that holds anything stays.
[[nodiscard]] std::expected<void, FetchError> extract_into(
    const std::filesystem::path& dest, const std::function<std::expected<void, FetchError>(int dest_fd)>& extract);

// A staging folder made new in `parent` with `mode` (before the umask):
// "<prefix><pid>-<16 random hex digits>", a name no one can plant a link at
// beforehand, created here and now (an entry already there fails it, never
// reused) and opened without following a link. It is held by its descriptor
// from then on, never reopened by name.
struct StagingDir {
    std::filesystem::path path;
    vo::foundation::UniqueFd fd;
    vo::foundation::UniqueFd parent;  // the folder it was made in
    std::string name;                 // its name there
};
[[nodiscard]] std::expected<StagingDir, std::error_code> make_staging_dir(const std::filesystem::path& parent,
                                                                          std::string_view prefix, mode_t mode = 0777);

// Renames the staging folder to `to` in the folder it was made in, only while
// its name still holds it: an entry swapped in for it is never moved into
// place, and one swapped in at the last moment is taken away again. A swap
// fails it.
[[nodiscard]] std::expected<void, FetchError> rename_staging(const StagingDir& staging, const std::string& to);

// Deletes the staging folder's tree without following a link: by its name
// while that still holds it, else by emptying it through its descriptor
// wherever it was moved.
void discard_staging(const StagingDir& staging);

// Folders below a destination, made and opened one component at a time from
// the destination's own descriptor, never through a link: a link planted
// inside the destination fails the walk instead of leading out of it. Any
// depth is walked without recursion, holding no more than the folder in hand
// and the one above it; a name the file system refuses (too long, too deep)
// fails with its error. The last few folders stay open besides, since an
// archive's files come folder by folder.
class DirTree {
public:
    // An open folder; shared with the writers of the files inside it.
    using Dir = std::shared_ptr<const vo::foundation::UniqueFd>;

    // `root` itself is the caller's: made by it, and followed if a link.
    [[nodiscard]] static std::expected<DirTree, FetchError> open(const std::filesystem::path& root);
    // A root the caller opened already.
    [[nodiscard]] static DirTree adopt(vo::foundation::UniqueFd root);

    // The folder at `rel` ("a/b"; "" for the root), made where missing. A
    // ".." component is refused and a "." one passed over: neither is walked.
    [[nodiscard]] std::expected<Dir, FetchError> ensure(std::string_view rel);

private:
    explicit DirTree(Dir root) : root_(std::move(root)) {}

    void remember(std::string_view rel, const Dir& dir);

    Dir root_;
    std::vector<std::pair<std::string, Dir>> recent_;  // the most recently used last
};

// A file being written: always a new file (an entry already at its name is
// removed first, never followed), its first bytes kept for the executable test.
class OutFile {
public:
    // `name` inside the open folder `dir`; `path` is where that is, for messages.
    [[nodiscard]] static std::expected<OutFile, FetchError> create_in(const vo::foundation::UniqueFd& dir,
                                                                      const std::string& name,
                                                                      std::filesystem::path path);

    // At `offset`, or after what was written when there is none.
    [[nodiscard]] std::expected<void, FetchError> write_at(const char* data, std::size_t n,
                                                           std::optional<std::uint64_t> offset);
    [[nodiscard]] std::expected<void, FetchError> truncate(std::uint64_t size);
    // Sets the final permission bits (see final_mode) through the open
    // descriptor and closes.
    [[nodiscard]] std::expected<void, FetchError> finish(std::optional<std::uint32_t> declared, mode_t umask);
    // Closes, keeping the bits the file was created with.
    [[nodiscard]] std::expected<void, FetchError> close();

private:
    OutFile(vo::foundation::UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    vo::foundation::UniqueFd fd_;
    std::filesystem::path path_;
    unsigned char head_[4] = {};
    std::size_t head_n_ = 0;
};

// The non-empty components of a "/"-separated name.
[[nodiscard]] std::vector<std::string_view> split_components(std::string_view path);

// `path` without the components of `prefix`, when it starts with all of them.
[[nodiscard]] std::optional<std::string> strip_components(std::string_view path, std::string_view prefix);

[[nodiscard]] FetchError limit_exceeded_entries(std::uint64_t count, std::uint64_t max);
[[nodiscard]] FetchError limit_exceeded_bytes(std::uint64_t max);
[[nodiscard]] FetchError no_room(std::uint64_t total, std::uint64_t available);
[[nodiscard]] FetchError limit_exceeded_names(std::uint64_t max);

// The bytes an unprivileged writer may still use on the file system of an
// open folder; none when it cannot be asked, which bounds nothing.
[[nodiscard]] std::optional<std::uint64_t> available_bytes_in(int dir_fd);

// Two entries of one archive must never write one path: the second would
// silently replace the first.
class WrittenPaths {
public:
    [[nodiscard]] std::expected<void, FetchError> claim(const std::string& rel);

private:
    std::unordered_set<std::string> seen_;
};

}  // namespace quarn::core::archive
