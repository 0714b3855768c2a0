/*
 * Prepares the process, then returns the runner's result as exit code.
 */
#include "app/process_start.hpp"
#include "app/runner.hpp"

int main(int argc, char** argv) {
    vo::app::prepare_process(argc, argv);
    return vo::app::run(argc, argv);
}
