// varlo: the window program.
#include "gui/qt/program.h"

int main(int argc, char** argv) { return varlo::gui::qt::gui_main(argc, argv); }
