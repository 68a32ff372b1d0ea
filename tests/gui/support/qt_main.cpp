// The Qt test programs: one QApplication for all tests, made the way the
// window program makes it.
#include <QApplication>

#include <gtest/gtest.h>

#include "core/formats/system/reader_worker.h"
#include "gui/qt/host.h"

int main(int argc, char** argv) {
    // The system reader's child is this program started again.
    varlo::run_reader_worker_if_asked(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    varlo::gui::qt::prepare_environment();
    QApplication app(argc, argv);
    varlo::gui::qt::apply_style();
    return RUN_ALL_TESTS();
}
