// varlo: the window program.
#include "core/formats/system/reader_worker.h"
#include "gui/qt/program.h"

int main(int argc, char** argv) {
    // Started again as the system reader's child, it is nothing else: no
    // toolkit, no settings.
    varlo::run_reader_worker_if_asked(argc, argv);
    return varlo::gui::qt::gui_main(argc, argv);
}
