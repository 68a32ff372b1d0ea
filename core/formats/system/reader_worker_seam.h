// Where test programs look into the system reader's child once it is
// confined: their own main, started again as the child, sets it from an
// argument the reader never passes, so that a test can make a call the
// filter must refuse from inside the child as it runs. Nothing in a program
// sets it (tests/support/test_main.cpp does, which only test programs link).
#pragma once

#include <atomic>

namespace varlo::seam {

// While set, the child calls it once its system-call filter is in force,
// before it reads a byte of the archive.
extern std::atomic<void (*)()> reader_confined;

}  // namespace varlo::seam
