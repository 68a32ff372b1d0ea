// varlo-cli: one process runs one command.
#include "cli/cli_main.h"
#include "core/formats/system/reader_worker.h"

int main(int argc, char** argv) {
    // Started again as the system reader's child, it is nothing else.
    varlo::run_reader_worker_if_asked(argc, argv);
    varlo::cli_main(argc, argv);
}
