// The Qt test programs: one QApplication for all tests, made the way the
// window program makes it.
#include <QApplication>

#include <gtest/gtest.h>

#include "gui/qt/host.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    varlo::gui::qt::prepare_environment();
    QApplication app(argc, argv);
    varlo::gui::qt::apply_style();
    return RUN_ALL_TESTS();
}
