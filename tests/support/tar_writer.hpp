#pragma once
// Tar archives written in memory for tests that feed the unpacker, hostile
// ones included: any name (long ones as PAX headers), folders, links and
// hard links as given.
//
//   const std::string tgz = vo::test::build_tar_gz({{"pkg/bin/run", vo::test::TarItem::Type::File, "#!/bin/sh\n"}});

#include <cstdint>
#include <string>
#include <vector>

namespace vo::test {

struct TarItem {
    enum class Type { File, Dir, Symlink, Hardlink };
    std::string name;
    Type type = Type::File;
    std::string data;
    std::uint32_t mode = 0644;
    std::string link;  // what a link or a hard link names
};

[[nodiscard]] std::string build_tar(const std::vector<TarItem>& items);
// The same tar in one gzip stream.
[[nodiscard]] std::string build_tar_gz(const std::vector<TarItem>& items);

}  // namespace vo::test
