/*
 * Converts the Python environment values between their text, JSON and hashed forms. A version
 * string is parsed into a PythonVersion, which then travels with the pins read from uv's output in
 * a ResolvedDependencySet. That set is hashed to a short identifier and stored, together with the
 * hash, inside a VenvMetadata record that can be written as JSON text and parsed back. The JSON
 * writers nest the same way as the types, so a change to the version's form also changes the set
 * and the metadata file.
 */
#include "quarn/core/python/python_types.hpp"

#include "foundation/io/app_dirs.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/python/parse_number.hpp"
#include "quarn/core/python/pep503.hpp"
#include "quarn/package/path_util.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace quarn::core::python {
namespace fs = std::filesystem;
namespace json = vo::foundation::json;

std::expected<fs::path, PythonError> quarn_root() {
    auto home = vo::foundation::paths::user_home_dir();
    // An empty HOME would make the root relative to whatever folder the
    // program runs in; treat it as no home at all.
    if (!home || home->empty()) return std::unexpected(error_case::HomeDirNotFound{});
    return *home / ".quarn";
}

// ---- PythonVersion -------------------------------------------------------------

std::expected<PythonVersion, PythonError> PythonVersion::from_str(std::string_view text) {
    // Splits on each dot and keeps empty pieces: "3.11" gives "3" and "11", while "3." gives "3"
    // and an empty second part that still goes through the number parser.
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    auto fail = [&](std::string reason) {
        return std::unexpected(error_case::InvalidPythonVersion{std::string(text), std::move(reason)});
    };
    // Must come before the loop below, which uses the part index to write into an array of three
    // slots.
    if (parts.size() > 3) return fail("too many version components");
    std::uint8_t numbers[3] = {0, 0, 0};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto n = detail::parse_unsigned<std::uint8_t>(parts[i]);
        if (!n) return fail(fmt::format("not a numeric component: {}", n.error()));
        numbers[i] = *n;
    }
    // A missing minor becomes 0, so "3" yields the same value as "3.0" and prints as "3.0". Only
    // the patch remembers whether it was given.
    PythonVersion v{numbers[0], numbers[1], std::nullopt};
    if (parts.size() == 3) v.patch = numbers[2];
    return v;
}

std::string PythonVersion::to_string() const {
    if (patch) return fmt::format("{}.{}.{}", major, minor, *patch);
    return fmt::format("{}.{}", major, minor);
}

json::Result<void> read_json(const json::Value& v, PythonVersion& out) {
    return json::read_struct(
        v, "PythonVersion",
        {json::field("major", out.major), json::field("minor", out.minor), json::field("patch", out.patch)});
}

void to_json(nlohmann::ordered_json& out, const PythonVersion& v) {
    out = nlohmann::ordered_json::object();
    out["major"] = v.major;
    out["minor"] = v.minor;
    // Both arms are spelled as JSON values because the conditional operator needs one common type
    // for a number and null.
    out["patch"] = v.patch ? nlohmann::ordered_json(*v.patch) : nlohmann::ordered_json(nullptr);
}

// ---- ResolvedDependencySet -----------------------------------------------------

ResolvedDependencySet ResolvedDependencySet::from_pip_compile_output(std::string_view stdout_bytes,
                                                                     PythonVersion version) {
    ResolvedDependencySet set;
    set.python_version = version;
    // The views below point into this repaired copy, so it has to outlive the loop.
    const std::string text = vo::foundation::utf8::from_lossy(stdout_bytes);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A last line without a newline leaves nothing to read, which ends the loop after that
        // line has been handled.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        line = vo::foundation::text::trim_ascii(line);
        if (line.empty() || line.front() == '#') continue;
        auto eq = line.find("==");
        if (eq == std::string_view::npos) continue;
        std::string_view name = line.substr(0, eq);
        // Cuts off the extras: "Foo[bar]==1.0" is stored as "foo" with version "1.0". Without a
        // bracket, find returns npos and the whole name stays.
        name = name.substr(0, name.find('['));
        set.packages.insert_or_assign(pep503::normalize(name), std::string(line.substr(eq + 2)));
    }
    return set;
}

// The map iterates in key order, so the order in which packages were inserted does not affect the
// result. For Python 3.11 with foo 1.0 and bar 2.0 the digest covers "python:3.11bar:2.0foo:1.0".
// Changing this text or its order gives existing sets new hashes.
std::string ResolvedDependencySet::hash() const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    auto feed = [&](const std::string& s) { EVP_DigestUpdate(ctx, s.data(), s.size()); };
    feed("python:" + python_version.to_string());
    for (const auto& [name, version] : packages) feed(name + ":" + version);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    // Eight bytes at two digits each give the 16 characters; the zero padding keeps that length
    // fixed when a byte is below 0x10.
    for (unsigned int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

json::Result<void> read_json(const json::Value& v, ResolvedDependencySet& out) {
    return json::read_struct(
        v, "ResolvedDependencySet",
        {json::field("packages", out.packages), json::field("python_version", out.python_version)});
}

void to_json(nlohmann::ordered_json& out, const ResolvedDependencySet& set) {
    out = nlohmann::ordered_json::object();
    // This reference points into storage that may move when another key is added to the ordered
    // object, so the packages are filled in before "python_version" is created.
    auto& packages = out["packages"] = nlohmann::ordered_json::object();
    for (const auto& [name, version] : set.packages) packages[name] = version;
    to_json(out["python_version"], set.python_version);
}

// ---- VenvMetadata --------------------------------------------------------------

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

VenvMetadata VenvMetadata::make(std::string hash, ResolvedDependencySet set, fs::path venv_dir) {
    const auto now = unix_now();
    // The values are matched to the fields by position, so this list must follow the declaration
    // order in the struct. The two times are created_at and last_used.
    return VenvMetadata{std::move(hash), std::move(set), now, now, {}, std::move(venv_dir)};
}

std::expected<std::string, std::string> VenvMetadata::to_file_text() const {
    // Checked apart from the other texts so that the error can show the offending path.
    if (!vo::foundation::utf8::is_valid(path.native()))
        return std::unexpected(
            fmt::format("path contains invalid UTF-8 characters: {}", package::path_util::display(path)));
    try {
        nlohmann::ordered_json doc = nlohmann::ordered_json::object();
        doc["hash"] = hash;
        to_json(doc["dependency_set"], dependency_set);
        doc["created_at"] = std::max<std::int64_t>(created_at, 0);
        doc["last_used"] =
            last_used ? nlohmann::ordered_json(std::max<std::int64_t>(*last_used, 0)) : nlohmann::ordered_json(nullptr);
        doc["used_by_packages"] = used_by_packages;
        doc["path"] = path.native();
        // With its default settings dump throws on a string that is not valid UTF-8, such as a bad
        // package name; the handler below turns that into an error result.
        return doc.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

json::Result<void> read_json(const json::Value& v, VenvMetadata& out) {
    std::string path;
    auto r = json::read_struct(v, "VenvMetadata",
                               {json::field("hash", out.hash), json::field("dependency_set", out.dependency_set),
                                json::field("created_at", out.created_at), json::field("last_used", out.last_used),
                                json::field("used_by_packages", out.used_by_packages), json::field("path", path)});
    // The path is read as a string first and assigned only on success, so a failed read leaves
    // out.path as it was.
    if (r) out.path = path;
    return r;
}

json::Result<VenvMetadata> VenvMetadata::parse(std::string_view text) { return json::read_text<VenvMetadata>(text); }

}  // namespace quarn::core::python
