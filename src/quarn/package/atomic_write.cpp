/*
 * Carries out the package library's whole-file write through the foundation's replace_file: it
 * picks the options and turns a failed step into an IoOp.
 */
#include "quarn/package/atomic_write.hpp"

#include "foundation/io/atomic_file.hpp"

namespace quarn::package::atomic_write {

namespace fa = vo::foundation::atomic_file;

std::filesystem::path tmp_sibling(const std::filesystem::path& target) {
    // Appended rather than set as an extension, so `a.toml` and `a.json` in one folder get
    // different siblings.
    return std::filesystem::path(target.native() + ".tmp");
}

std::expected<void, IoOp> atomic_write(const std::filesystem::path& target, std::string_view contents) {
    fa::Options options;
    options.parents = fa::Parents::MustExist;
    options.existing = fa::ExistingTarget::KeepItsOwnershipAndMode;
    options.stale_sibling = tmp_sibling(target);
    auto written = fa::replace_file(target, contents, options);
    if (written) return {};
    const auto& e = written.error();
    // Failures in steps other than Commit are reported as "stage".
    return std::unexpected(IoOp::wrap(e.step == fa::Step::Commit ? "commit" : "stage", target, e.code));
}

}  // namespace quarn::package::atomic_write
