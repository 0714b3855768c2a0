#include "commands/settings/frontend_error.hpp"

#include "foundation/log/log.hpp"

namespace vo::commands::settings {

std::string frontend_error_line(const FrontendError& error) {
    namespace log = vo::foundation::log;
    // Title and message come from the page: a line break in them must not forge
    // a second log line.
    std::string line = log::escape_line(error.title) + ": " + log::escape_line(error.message);
    if (error.context && !error.context->is_null()) {
        // nlohmann::json keeps object keys sorted, so the dump is sorted and compact.
        line += " | context=" + error.context->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return line;
}

void report_frontend_error(const FrontendError& error) {
    vo::foundation::log::error("frontend", "{}", frontend_error_line(error));
}

}  // namespace vo::commands::settings
