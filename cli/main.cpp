// varlo-cli: one process runs one command.
#include "cli/cli_main.h"

int main(int argc, char** argv) {
    varlo::cli_main(argc, argv);
}
