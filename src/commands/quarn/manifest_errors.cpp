/*
 * Turns a failure to load quarn.toml into an AppError, the kind of failure choosing both the code
 * and the text.
 */
#include "commands/quarn/manifest_errors.hpp"

#include "quarn/package/path_util.hpp"

namespace vo::commands::quarn {

using model::AppError;
using model::ErrorCode;
using Kind = ::quarn::package::ManifestLoadError::Kind;

AppError manifest_app_error(const ::quarn::package::ManifestLoadError& e) {
    switch (e.kind) {
        case Kind::NotFound:
            // The message names the folder, not the file: "/x/quarn.toml" is reported as "/x".
            return AppError(ErrorCode::ValidationError,
                            "No quarn.toml found at " + ::quarn::package::path_util::display(e.path.parent_path()));
        case Kind::Read: return AppError(ErrorCode::FilesystemError, "Failed to read quarn.toml: " + e.io_message);
        case Kind::Parse: return AppError(ErrorCode::PackageError, "Failed to parse quarn.toml: " + e.toml.to_string());
    }
    // Reached only by a kind without a case above.
    return AppError(ErrorCode::InternalError, e.message());
}

}  // namespace vo::commands::quarn
