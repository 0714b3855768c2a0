#include "app/runner.hpp"

int main(int argc, char** argv) { return vo::app::run(argc, argv); }
