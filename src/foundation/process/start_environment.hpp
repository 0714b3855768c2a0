#pragma once
// The environment the programs this one starts are given: a copy of the one
// it was started with, kept before any thread runs. Two things make the live
// environment unfit for children: this process changes it for itself (the GL
// switches made for GTK at start), and glibc may free the array a reader is
// walking while another thread grows it, so reading it while threads run is
// a race.
//
//   int main(int argc, char** argv) {
//       vo::foundation::process::keep_start_environment();   // first, no thread yet
//       ...
//   }
//
// A program that never keeps one (tests, tools) gives its children its
// current environment.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::foundation::process {

// Copies the environment as it is now; later changes no longer reach
// children. Call while this process runs no other thread.
void keep_start_environment();

// "NAME=value" entries for a child: the kept environment (else the current
// one) with `overrides` set on top.
[[nodiscard]] std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides);

// A variable of the environment children start from; nothing when unset.
[[nodiscard]] std::optional<std::string> start_environment_value(std::string_view name);

}  // namespace vo::foundation::process
