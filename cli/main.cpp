// varlo-cli: one process runs one command.
#include "cli/cli_main.h"
#include "core/platform/memory.h"

int main(int argc, char** argv) {
    // The process ends after its one command and its memory goes back whole
    // then: memory a run frees is kept for the process, not handed back
    // page by page at the end of each run (that pass over the free memory
    // cost the end of every pack a noticeable pause).
    const varlo::platform::KeepFreedMemory keep_for_the_process;
    varlo::cli_main(argc, argv);
}
