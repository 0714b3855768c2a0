#include "app/runner.hpp"
#include "foundation/io/descriptor_limit.hpp"

int main(int argc, char** argv) {
    vo::foundation::raise_descriptor_limit();
    return vo::app::run(argc, argv);
}
