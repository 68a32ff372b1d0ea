// Cabinets gcab makes of files whose data shares data blocks, for the
// tests of what a block's checksum covers.
#pragma once

#include <filesystem>

#include "tests/support/fixture_tree.h"
#include "tests/support/random_data.h"

namespace varlo::test {

// Made in `dir`: "one.cab" (a.txt alone), "two.cab" (a.txt and b.txt in
// one block) and "three.cab" (a.txt and the start of the 40000 bytes of
// big.bin in its first block of 32 KiB, the rest of big.bin and c.txt in
// its second). False when gcab failed.
inline bool make_block_cabs(const std::filesystem::path& dir) {
    write_file(dir / "a.txt", "pierwszy plik\n");
    write_file(dir / "b.txt", "drugi\n");
    write_file(dir / "c.txt", "trzeci\n");
    write_file(dir / "big.bin", random_bytes(40000, 7));
    return shell_in(dir,
                    "gcab -c one.cab a.txt && gcab -c two.cab a.txt b.txt && "
                    "gcab -c three.cab a.txt big.bin c.txt") == 0;
}

}  // namespace varlo::test
