// The main of the test programs that read through the system reader: the
// reader's child is this program started again, so the switch is looked at
// before the tests are.
#include <gtest/gtest.h>

#include "core/formats/reader_worker.h"

int main(int argc, char** argv) {
    varlo::run_reader_worker_if_asked(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
