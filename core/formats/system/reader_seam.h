// Where test programs put a program of their own in place of the system
// reader's child: a stand-in that writes a stream of the test's making, so
// that what the pairing does with entries no real reader would bring can
// be seen. Nothing in a program sets it: the setter lives in
// tests/support/seams.cpp, which only test programs link.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace varlo::seam {

struct ReaderStandIn {
    std::filesystem::path program;  // absolute
    std::vector<std::string> args;  // without the program itself
};

// While set, the system reader starts this program in place of its own
// child, with the same input, environment and confinement.
extern std::atomic<const ReaderStandIn*> reader_stand_in;

}  // namespace varlo::seam
