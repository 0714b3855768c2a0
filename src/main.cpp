#include "foundation/log.hpp"

int main() {
    vo::foundation::log::info("vostrelle_desktop_lib", "Vostrelle Desktop v{}", VO_VERSION);
    return 0;
}
