// Two small files, "a.txt" and "b.txt", as RAR 4, RAR 5 and LZH, with where
// the second file's header begins in each RAR: the archives that the tests
// of an archive cut short cut at chosen places.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/lzh_bytes.h"
#include "tests/support/rar_bytes.h"

namespace varlo::test {

struct TwoFiles {
    std::string rar4;
    std::string rar5;
    // Right after the first file's data.
    std::size_t second4 = 0;
    std::size_t second5 = 0;
    std::vector<LzhEntry> lzh_members;
};

inline TwoFiles two_files() {
    const std::vector<RarEntry> two = {RarEntry("a.txt", "pierwszy"), RarEntry("b.txt", "drugi")};
    TwoFiles f;
    f.rar4 = rar4(two);
    f.rar5 = rar5(two);
    f.second4 = f.rar4.find("pierwszy") + 8;
    f.second5 = f.rar5.find("pierwszy") + 8;
    f.lzh_members = {LzhEntry("a.txt", "pierwszy"), LzhEntry("b.txt", "drugi")};
    return f;
}

}  // namespace varlo::test
