#include "support/files.hpp"

#include "foundation/io/file_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace vo::test {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) ADD_FAILURE() << "cannot write test file " << path;
}

std::string read_file(const std::filesystem::path& path) {
    auto bytes = foundation::read_whole_file(path);
    return bytes ? std::move(*bytes) : std::string();
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace vo::test
