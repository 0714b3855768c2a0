/*
 * Turns a PythonError into text by visiting the variant it holds. message gives the wording for
 * users, cause the text of an underlying error, and chain joins the two on one line. debug prints
 * the case name with its fields, quoted and escaped, for diagnosis. uv_context is the one method
 * here that changes the error, renaming the step that a failed uv command belongs to.
 */
#include "quarn/core/python/python_error.hpp"

#include "foundation/net/http_text.hpp"
#include "quarn/package/path_util.hpp"

#include <fmt/format.h>

namespace quarn::core::python {
namespace ec = error_case;
using package::path_util::display;

namespace {

// Joins several lambdas into one callable: it inherits from each, and the using line puts their
// call operators into one overload set, from which std::visit picks by the case's type. The
// template arguments are deduced from the braces at the point of use.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// The "{:?}" format adds double quotes and escapes special characters, so a line break in the text
// comes out as a backslash and an n.
std::string dq(std::string_view text) { return fmt::format("{:?}", text); }
// Needed because a std::string converts equally well to a string_view and to a filesystem path;
// without this exact match the call would be ambiguous.
std::string dq(const std::string& text) { return dq(std::string_view(text)); }
// Whatever display returns lives until the end of the full expression, and by then dq has built
// its own string.
std::string dq(const std::filesystem::path& path) { return dq(std::string_view(display(path))); }

}  // namespace

// There is no catch-all lambda, so a case added to the variant does not compile until it gets its
// wording here. std::visit needs one return type from all lambdas, which is why plain literals are
// wrapped in std::string.
std::string PythonError::message() const {
    return std::visit(
        Overloaded{
            [](const ec::Io& e) { return e.op.message(); },
            [](const ec::HomeDirNotFound&) {
                return std::string(
                    "Could not locate the user's home directory ($HOME). QUARN stores its tools, caches, and venvs "
                    "under ~/.quarn \u2014 set the variable or run from a shell where it is available.");
            },
            [](const ec::UnsupportedPlatform&) { return std::string("UV is not available for this platform"); },
            [](const ec::UvDownload& e) { return fmt::format("Failed to download UV from {}", e.url); },
            [](const ec::UvDownloadStatus& e) {
                // The status goes through status_text here, while debug prints the bare number.
                return fmt::format("Failed to download UV: HTTP {} from {}",
                                   vo::foundation::http::status_text(e.status), e.url);
            },
            [](const ec::UnknownArchiveFormat& e) { return fmt::format("Unknown archive format: {}", e.url); },
            [](const ec::Zip&) { return std::string("Failed to read UV zip archive"); },
            [](const ec::UvBinaryNotInArchive&) { return std::string("UV binary not found in archive"); },
            [](const ec::UvBinaryMissing& e) {
                return fmt::format("UV binary not found after extraction at {}", display(e.path));
            },
            [](const ec::UvCommand& e) { return fmt::format("{}: {}", e.context, e.stderr_text); },
            [](const ec::InvalidPythonVersion& e) {
                return fmt::format("Invalid Python version '{}': {}", e.input, e.reason);
            },
            [](const ec::HoudiniVersionParse& e) {
                return fmt::format(
                    "Could not parse Houdini version '{}': expected a numeric major version (e.g. '21' or '20.5')",
                    e.input);
            },
            [](const ec::UnsupportedHoudiniVersion& e) {
                // This list of versions restates the switch in map_houdini_to_python_version;
                // change the two together. A plain "20" also ends here, since it has no minor to
                // show that it is 20.5 or later.
                return fmt::format(
                    "No Python version mapping for Houdini {}; supported versions are 20.5+, 21, 22. Houdini 19.x "
                    "(Python 3.7) and 20.0\u201320.4 (Python 3.9) are past EOL.",
                    e.version);
            },
            [](const ec::DependencyVersionConflict& e) {
                // The existing version is the one merged first, the requested one comes from the
                // later package.
                return fmt::format("Conflicting versions for package {}: {} vs {}", e.package, e.existing, e.requested);
            },
            [](const ec::PythonVersionConflict& e) {
                return fmt::format("Conflicting Python versions: {} vs {}", e.existing, e.requested);
            },
            [](const ec::RequirementsFile& e) { return fmt::format("Failed to {} temporary requirements file", e.op); },
            [](const ec::NonUtf8Path& e) { return fmt::format("Venv Python path is not UTF-8: {}", display(e.path)); },
            [](const ec::VenvVerification& e) {
                // Reached when uv itself raised no error, so there is no stderr to show, just the
                // folder that was checked.
                return fmt::format("uv reported success but {} is missing the installed packages",
                                   display(e.site_packages));
            },
            [](const ec::MetadataParse& e) {
                return fmt::format("Failed to parse venv metadata at {}", display(e.path));
            },
            [](const ec::MetadataSerialize&) { return std::string("Failed to serialize venv metadata"); },
            [](const ec::TaskJoin&) { return std::string("Background task failed"); },
            [](const ec::InvalidRequirement& e) {
                // The text can hold line breaks and control characters: shown escaped.
                const auto quoted = fmt::format("{:?}", e.requirement);
                // Cuts off the outer double quotes, since the message supplies single ones. An a,
                // a line break and a b are quoted as six characters, of which substr(1, 4) keeps
                // the middle four. An empty requirement still yields two quotes, so the length
                // never goes below zero.
                return fmt::format("Invalid Python requirement '{}': {}", quoted.substr(1, quoted.size() - 2),
                                   e.reason);
            },
        },
        value);
}

// The generic lambda takes the cases not named above it, because an exact non-template match is
// preferred. A new case that has a source therefore compiles without an entry here but reports no
// cause. UvCommand is left to the generic lambda because its stderr is already in the message, and
// chain would print it twice. The return types are spelled out so that all lambdas agree.
std::optional<std::string> PythonError::cause() const {
    return std::visit(Overloaded{
                          [](const ec::Io& e) -> std::optional<std::string> { return e.op.source.message(); },
                          [](const ec::UvDownload& e) -> std::optional<std::string> { return e.source; },
                          [](const ec::Zip& e) -> std::optional<std::string> { return e.source; },
                          [](const ec::RequirementsFile& e) -> std::optional<std::string> { return e.source; },
                          [](const ec::MetadataParse& e) -> std::optional<std::string> { return e.source; },
                          [](const ec::MetadataSerialize& e) -> std::optional<std::string> { return e.source; },
                          [](const ec::TaskJoin& e) -> std::optional<std::string> { return e.source; },
                          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                      },
                      value);
}

std::string PythonError::chain() const {
    auto text = message();
    // A download failure with the source "timed out" reads "Failed to download UV from", the URL,
    // then ": timed out".
    if (auto c = cause()) text += ": " + *c;
    return text;
}

// Unlike message, this includes the source texts. Case and field names are typed into the format
// strings, so renaming a member does not change the output by itself. A doubled brace prints as a
// single one.
std::string PythonError::debug() const {
    return std::visit(
        Overloaded{
            [](const ec::Io& e) {
                // The source is an error code, so its message text is printed, not its number.
                return fmt::format("Io(IoOp {{ op: {}, path: {}, source: {} }})", dq(e.op.op), dq(e.op.path),
                                   dq(e.op.source.message()));
            },
            [](const ec::HomeDirNotFound&) { return std::string("HomeDirNotFound"); },
            [](const ec::UnsupportedPlatform&) { return std::string("UnsupportedPlatform"); },
            [](const ec::UvDownload& e) {
                return fmt::format("UvDownload {{ url: {}, source: {} }}", dq(e.url), dq(e.source));
            },
            [](const ec::UvDownloadStatus& e) {
                return fmt::format("UvDownloadStatus {{ url: {}, status: {} }}", dq(e.url), e.status);
            },
            [](const ec::UnknownArchiveFormat& e) {
                return fmt::format("UnknownArchiveFormat {{ url: {} }}", dq(e.url));
            },
            [](const ec::Zip& e) { return fmt::format("Zip({})", dq(e.source)); },
            [](const ec::UvBinaryNotInArchive&) { return std::string("UvBinaryNotInArchive"); },
            [](const ec::UvBinaryMissing& e) { return fmt::format("UvBinaryMissing {{ path: {} }}", dq(e.path)); },
            [](const ec::UvCommand& e) {
                // The label is stderr although the member is stderr_text. Escaping keeps uv's
                // output, often several lines, on one line.
                return fmt::format("UvCommand {{ context: {}, stderr: {} }}", dq(e.context), dq(e.stderr_text));
            },
            [](const ec::InvalidPythonVersion& e) {
                return fmt::format("InvalidPythonVersion {{ input: {}, reason: {} }}", dq(e.input), dq(e.reason));
            },
            [](const ec::HoudiniVersionParse& e) {
                return fmt::format("HoudiniVersionParse {{ input: {} }}", dq(e.input));
            },
            [](const ec::UnsupportedHoudiniVersion& e) {
                return fmt::format("UnsupportedHoudiniVersion {{ version: {} }}", dq(e.version));
            },
            [](const ec::DependencyVersionConflict& e) {
                return fmt::format("DependencyVersionConflict {{ package: {}, existing: {}, requested: {} }}",
                                   dq(e.package), dq(e.existing), dq(e.requested));
            },
            [](const ec::PythonVersionConflict& e) {
                return fmt::format("PythonVersionConflict {{ existing: {}, requested: {} }}", dq(e.existing),
                                   dq(e.requested));
            },
            [](const ec::RequirementsFile& e) {
                return fmt::format("RequirementsFile {{ op: {}, source: {} }}", dq(e.op), dq(e.source));
            },
            [](const ec::NonUtf8Path& e) { return fmt::format("NonUtf8Path {{ path: {} }}", dq(e.path)); },
            [](const ec::VenvVerification& e) {
                return fmt::format("VenvVerification {{ site_packages: {} }}", dq(e.site_packages));
            },
            [](const ec::MetadataParse& e) {
                return fmt::format("MetadataParse {{ path: {}, source: {} }}", dq(e.path), dq(e.source));
            },
            [](const ec::MetadataSerialize& e) { return fmt::format("MetadataSerialize({})", dq(e.source)); },
            [](const ec::TaskJoin& e) { return fmt::format("TaskJoin({})", dq(e.source)); },
            [](const ec::InvalidRequirement& e) {
                // The requirement keeps its double quotes here, which message strips.
                return fmt::format("InvalidRequirement {{ requirement: {}, reason: {} }}", dq(e.requirement),
                                   dq(e.reason));
            },
        },
        value);
}

// Callable just on an rvalue, such as std::move(error), since the error is moved into the result.
// The earlier context is overwritten, not prefixed: "venv" with the stderr "no space" then reads
// "venv: no space".
PythonError PythonError::uv_context(std::string context) && {
    if (auto* uv = std::get_if<ec::UvCommand>(&value)) uv->context = std::move(context);
    // Inside the method *this is an lvalue, so without std::move the whole variant would be
    // copied.
    return std::move(*this);
}

}  // namespace quarn::core::python
