#include "app/setup.hpp"

#include "app/config.hpp"
#include "app/deep_links.hpp"
#include "app/shell.hpp"
#include "foundation/log.hpp"

namespace vo::app {

namespace log = vo::foundation::log;

std::expected<void, std::string> setup_app(Shell&, const std::vector<std::string>& argv) {
    log::info("vostrelle_desktop_lib::setup", "Vostrelle Desktop v{} starting (target={}, arch={})", config::kVersion,
              "linux", "x86_64");

    // A link the program was started with (the desktop entry passes it as the
    // sole argument) is replayed once start-up is done.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i].starts_with(config::kDeepLinkPrefix)) {
            log::info("vostrelle_desktop_lib::deep_link", "App was launched via a deep link; replaying it");
            deep_links::dispatch(argv[i]);
        }
    }
    return {};
}

}  // namespace vo::app
