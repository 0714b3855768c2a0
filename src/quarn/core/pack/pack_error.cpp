/*
 * Turns a packer error into one line of text: a fixed prefix for most kinds followed by the stored
 * detail, while an I/O error is worded by its own operation record.
 */
#include "quarn/core/pack/pack_error.hpp"

namespace quarn::core {

std::string PackError::message() const {
    switch (kind) {
        case Kind::Io: return io.message();
        case Kind::Zip: return "Zip error: " + text;
        case Kind::SigningKey: return "Invalid signing key: " + text;
        case Kind::IgnorePattern: return "Ignore pattern error: " + text;
        case Kind::GlobPattern: return "Invalid glob pattern: " + text;
        case Kind::PlaceTarget: return "Invalid place target: " + text;
        case Kind::ArchiveName: return "Invalid archive name: " + text;
        case Kind::StagePath: return text;
        case Kind::ArchiveEntry: return "Invalid archive entry: " + text;
    }
    // Reached when kind holds a value outside the enumerators.
    return text;
}

}  // namespace quarn::core
