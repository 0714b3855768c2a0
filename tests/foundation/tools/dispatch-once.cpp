// Runs one command line through the package-command spawner, in this
// process's own identity: dispatch-once <cwd> <command line>. Prints
// "exit <code>" or the spawn error's message on standard output.
#include "foundation/process/spawn.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto child = vo::foundation::process::spawn_dispatch(argv[2], argv[1], {}, "once", "script");
    if (!child) {
        std::printf("%s\n", child.error().message().c_str());
        return 0;
    }
    auto status = child->wait();
    std::printf("exit %d\n", status ? status->code().value_or(-1) : -1);
    return 0;
}
