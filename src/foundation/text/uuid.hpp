#pragma once
// Random identifiers.

#include <string>

namespace vo::foundation::uuid {

// A random UUID, version 4, lower-case and hyphenated
// ("1b4e28ba-2fa1-41d2-883f-0016d3cca427").
[[nodiscard]] std::string new_v4();

}  // namespace vo::foundation::uuid
