// Holds the application's instance lock in $HOME/.vostrelle as a running
// instance does, and appends each launch forwarded to it to the file named by
// its one argument, as one line of space-separated arguments.

#include "app/single_instance.hpp"
#include "foundation/io/app_dirs.hpp"

#include <unistd.h>

#include <fstream>
#include <string>
#include <variant>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto dir = vo::foundation::paths::vostrelle_dir();
    if (!dir) return 2;
    auto acquired = vo::app::SingleInstance::acquire(*dir, vo::app::SecondLaunch{{"instance-holder"}, "/"});
    if (!acquired) return 3;
    auto* owner = std::get_if<std::unique_ptr<vo::app::SingleInstance>>(&*acquired);
    if (owner == nullptr) return 4;
    const std::string out = argv[1];
    (*owner)->serve([out](vo::app::SecondLaunch launch) {
        std::string line;
        for (const auto& a : launch.argv) line += (line.empty() ? "" : " ") + a;
        std::ofstream(out, std::ios::app) << line << '\n';
    });
    for (;;) ::pause();
}
