// Cabinets gcab makes of files whose data shares data blocks, for the
// tests of what a block's checksum covers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/fixture_tree.h"
#include "tests/support/random_data.h"

namespace varlo::test {

// One cabinet of two folders made of two cabinets of one folder each (as
// gcab writes them: no reserved bytes, no neighbouring cabinets), their
// data blocks and checksums as they are: the first's files in folder 0,
// the second's in folder 1.
inline std::string joined_cabs(const std::string& first, const std::string& second) {
    const auto get = [](const std::string& bytes, std::size_t at, int size) {
        std::uint32_t v = 0;
        for (int i = 0; i < size; ++i)
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        return v;
    };
    const auto put = [](std::string& bytes, std::size_t at, std::uint32_t v, int size) {
        for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    constexpr std::size_t HEADER = 36, FOLDER = 8;
    // A cabinet's file records (up to its data) and its data blocks.
    const auto files_of = [&](const std::string& cab) {
        return cab.substr(get(cab, 16, 4), get(cab, HEADER, 4) - get(cab, 16, 4));
    };
    const auto blocks_of = [&](const std::string& cab) { return cab.substr(get(cab, HEADER, 4)); };
    std::string second_files = files_of(second);
    for (std::size_t at = 0, n = 0; n < get(second, 28, 2); ++n) {
        put(second_files, at + 8, 1, 2);  // its folder
        at = second_files.find('\0', at + 16) + 1;
    }
    const std::string files = files_of(first) + second_files;
    const std::size_t data_at = HEADER + 2 * FOLDER + files.size();
    std::string out = first.substr(0, HEADER + FOLDER) + first.substr(HEADER, FOLDER) + files +
                      blocks_of(first) + blocks_of(second);
    put(out, 8, static_cast<std::uint32_t>(out.size()), 4);
    put(out, 16, HEADER + 2 * FOLDER, 4);
    put(out, 26, 2, 2);
    put(out, 28, get(first, 28, 2) + get(second, 28, 2), 2);
    put(out, HEADER, static_cast<std::uint32_t>(data_at), 4);
    put(out, HEADER + FOLDER, static_cast<std::uint32_t>(data_at + blocks_of(first).size()), 4);
    put(out, HEADER + FOLDER + 4, get(second, HEADER + 4, 2), 2);
    put(out, HEADER + FOLDER + 6, get(second, HEADER + 6, 2), 2);
    return out;
}

// Made in `dir`: "one.cab" (a.txt alone), "two.cab" (a.txt and b.txt in
// one block) and "three.cab" (a.txt and the start of the 40000 bytes of
// big.bin in its first block of 32 KiB, the rest of big.bin and c.txt in
// its second), all stored; "five.cab", MSZIP: a.txt, b.txt, c.txt, d.txt
// and the start of the 100000 bytes of e.bin in its first block of four,
// e.bin's alone in the others; "folders.cab": a.txt and b.txt stored in
// folder 0, c.txt and d.txt stored in folder 1, a block each. False when
// gcab failed.
inline bool make_block_cabs(const std::filesystem::path& dir) {
    write_file(dir / "a.txt", "pierwszy plik\n");
    write_file(dir / "b.txt", "drugi\n");
    write_file(dir / "c.txt", "trzeci\n");
    write_file(dir / "d.txt", "czwarty\n");
    write_file(dir / "big.bin", random_bytes(40000, 7));
    write_file(dir / "e.bin", random_bytes(100000, 8));
    if (shell_in(dir,
                 "gcab -c one.cab a.txt && gcab -c two.cab a.txt b.txt && "
                 "gcab -c three.cab a.txt big.bin c.txt && "
                 "gcab -c -z five.cab a.txt b.txt c.txt d.txt e.bin && "
                 "gcab -c cd.cab c.txt d.txt") != 0)
        return false;
    write_file(dir / "folders.cab",
               joined_cabs(read_file(dir / "two.cab"), read_file(dir / "cd.cab")));
    return true;
}

}  // namespace varlo::test
