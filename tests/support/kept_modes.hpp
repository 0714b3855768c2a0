#pragma once
// The bits a replaced file carries where its group or its owner cannot be
// kept: no one gets a right the old bits denied them. One table for the
// program's replacing writer and for the desktop-entry script's rewrite of
// the launch-at-login entry, which keep a file by the same rule.

#include <sys/types.h>

namespace vo::test {

struct KeptMode {
    mode_t old_mode;
    mode_t others_file;  // another user's file in a group the writer is not in
    mode_t own_file;     // the writer's own file in a group the writer is not in
};

inline constexpr KeptMode kKeptModes[] = {
    {0604, 0600, 0600}, {0646, 0644, 0644}, {0066, 0000, 0066},
    {0640, 0600, 0600}, {0644, 0644, 0644}, {0664, 0644, 0644},
};

}  // namespace vo::test
