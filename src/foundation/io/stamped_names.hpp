#pragma once
// Files set aside under a name that carries when they were set aside:
// "<prefix><stamp><suffix>", or "<prefix><stamp><separator><n><suffix>" for
// the n-th (2 to kLastStampedCount) set aside within the same stamp. Only a
// name of exactly this form counts as one made here, so a look-alike that a
// user or another program put beside them is never counted or removed.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace vo::foundation {

inline constexpr int kLastStampedCount = 99;

struct StampedNames {
    std::string_view prefix;
    // The stamp's exact form: '#' stands for one decimal digit, every other
    // character for itself ("####-##-##_##-##-##").
    std::string_view stamp_form;
    char separator = '-';
    std::string_view suffix;
};

// Moves `from` to a name of `names` with `stamp` in the folder `dir`, its
// count above every count of that stamp found there, never replacing what
// stands at the name, and gives the file set aside the present moment as its
// modification time: that time, not its last write, is what orders the files
// set aside (a damaged record is set aside when it is read, which can be long
// after it was written or restored). The error is the rename's (EEXIST once
// every count of the stamp is taken).
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> move_to_stamped(const std::filesystem::path& from,
                                                                                    const std::filesystem::path& dir,
                                                                                    const StampedNames& names,
                                                                                    std::string_view stamp);

struct FailedRemoval {
    std::filesystem::path path;
    std::error_code error;
};

// Keeps the `keep` regular files of `dir` named as `names` makes them that
// were set aside last, and unlinks the others. A stamp cannot tell that order
// on its own: a local clock steps back an hour once a year. So the files in
// `set_aside_here` (those the caller moved aside itself, newest first) come
// first, in that order; the others, an earlier run's, follow by when they
// were set aside (their modification time, which move_to_stamped sets then,
// and which a chmod, a chown or a restore from a backup leaves as it was),
// then by stamp and count. A folder, a link or anything else of such a name
// is neither counted nor removed. Returns the removals that failed (one
// already gone is no failure).
std::vector<FailedRemoval> remove_older_stamped(const std::filesystem::path& dir, const StampedNames& names,
                                                std::size_t keep,
                                                std::span<const std::filesystem::path> set_aside_here = {});

}  // namespace vo::foundation
