// cpio archives in the "newc", "crc" and "odc" forms built byte by byte,
// for entries no peer tool writes on request: names with "..", absolute
// names, devices, odd modes, hard links, names holding line feeds and the
// same name twice.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace varlo::test {

struct CpioEntry {
    CpioEntry(std::string entry_name, std::uint32_t entry_mode, std::string entry_data = {},
              std::uint32_t links = 1, std::uint32_t inode = 0, std::uint32_t major = 0,
              std::uint32_t minor = 0)
        : name(std::move(entry_name)),
          mode(entry_mode),
          data(std::move(entry_data)),
          nlink(links),
          ino(inode),
          rdev_major(major),
          rdev_minor(minor) {}

    std::string name;
    std::uint32_t mode = 0100644;  // file type and permission bits
    std::string data;              // a link's target for a symbolic link
    std::uint32_t nlink = 1;
    std::uint32_t ino = 0;         // 0: one of its own
    std::uint32_t rdev_major = 0;  // a device's numbers
    std::uint32_t rdev_minor = 0;
    std::uint32_t mtime = 1700000000;
};

inline constexpr std::uint32_t CPIO_DIR = 0040000;
inline constexpr std::uint32_t CPIO_FILE = 0100000;
inline constexpr std::uint32_t CPIO_LINK = 0120000;
inline constexpr std::uint32_t CPIO_CHAR = 0020000;
inline constexpr std::uint32_t CPIO_BLOCK = 0060000;
inline constexpr std::uint32_t CPIO_FIFO = 0010000;
inline constexpr std::uint32_t CPIO_SOCKET = 0140000;

// The "newc" form, or with `crc` its "crc" form (each file's byte sum in
// the header's check field).
inline std::string cpio_newc(const std::vector<CpioEntry>& entries, bool crc = false) {
    std::string out;
    const auto pad4 = [&out] {
        while (out.size() % 4 != 0) out.push_back('\0');
    };
    const auto header = [&](std::uint32_t ino, std::uint32_t mode, std::uint32_t nlink,
                            std::uint32_t mtime, std::size_t size, std::uint32_t major,
                            std::uint32_t minor, const std::string& name, std::uint32_t sum = 0) {
        out += crc ? "070702" : "070701";
        for (std::uint64_t v :
             {std::uint64_t{ino}, std::uint64_t{mode}, std::uint64_t{0}, std::uint64_t{0},
              std::uint64_t{nlink}, std::uint64_t{mtime}, std::uint64_t{size}, std::uint64_t{0},
              std::uint64_t{0}, std::uint64_t{major}, std::uint64_t{minor},
              std::uint64_t{name.size() + 1}, std::uint64_t{sum}})
            out += fmt::format("{:08X}", v);
        out += name;
        out.push_back('\0');
        pad4();
    };
    std::uint32_t next_ino = 1000;
    for (const CpioEntry& e : entries) {
        std::uint32_t sum = 0;
        if (crc && (e.mode & 0170000) == CPIO_FILE)
            for (const char c : e.data) sum += static_cast<std::uint8_t>(c);
        header(e.ino != 0 ? e.ino : next_ino++, e.mode, e.nlink, e.mtime, e.data.size(),
               e.rdev_major, e.rdev_minor, e.name, sum);
        out += e.data;
        pad4();
    }
    header(0, 0, 1, 0, 0, 0, 0, "TRAILER!!!");
    while (out.size() % 512 != 0) out.push_back('\0');
    return out;
}

// The portable ASCII ("odc") form: octal fields, no padding.
inline std::string cpio_odc(const std::vector<CpioEntry>& entries) {
    std::string out;
    const auto header = [&](std::uint32_t ino, std::uint32_t mode, std::uint32_t nlink,
                            std::uint32_t mtime, std::size_t size, const std::string& name) {
        out += fmt::format("070707{:06o}{:06o}{:06o}{:06o}{:06o}{:06o}{:06o}{:011o}{:06o}{:011o}",
                           0, ino, mode, 0, 0, nlink, 0, mtime, name.size() + 1, size);
        out += name;
        out.push_back('\0');
    };
    std::uint32_t next_ino = 1000;
    for (const CpioEntry& e : entries) {
        header(e.ino != 0 ? e.ino : next_ino++, e.mode, e.nlink, e.mtime, e.data.size(), e.name);
        out += e.data;
    }
    header(0, 0, 1, 0, 0, "TRAILER!!!");
    while (out.size() % 512 != 0) out.push_back('\0');
    return out;
}

}  // namespace varlo::test
