// Prints its arguments (not the program name) as a JSON array on standard
// output, so a test can see exactly what a command line was split into.
#include <nlohmann/json.hpp>

#include <cstdio>

int main(int argc, char** argv) {
    nlohmann::json args = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::puts(args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
}
