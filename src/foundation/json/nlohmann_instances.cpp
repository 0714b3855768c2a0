/*
 * Passing `template` instantiates here what the header declares `extern template`.
 */
#include "foundation/json/nlohmann_instances.hpp"

VO_NLOHMANN_INSTANCES(template)
