#pragma once
// Runs a program to completion and captures what it prints.

#include <filesystem>
#include <string>
#include <vector>

namespace vo::test {

struct Captured {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// argv[0] is the program's path; `cwd` empty keeps the current folder.
Captured run_capture(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

}  // namespace vo::test
