// The system tar import on generated trees: the input describes entries
// (files, folders, links, devices, pipes, sockets, entries of no known kind,
// hard-link groups), their permission bits (folders without search or write
// rights among them), names from a small alphabet that makes duplicates,
// "..", absolute and backslashed names and bad UTF-8 likely, and their data;
// they become a cpio that the system reader's child reads and the import
// lists, extracts and tests. Errors must be of the kinds a damaged or
// hostile archive gives;
// whatever the entries, nothing lands outside the destination, nothing
// below it is other than a file or a folder, and no temporary file or tree
// stays.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/formats/mod.h"
#include "core/formats/system/reader_worker.h"
#include "core/platform/files.h"
#include "tests/fuzz/scratch_folder.h"
#include "tests/support/cpio_bytes.h"

using namespace varlo;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_ENTRIES = 64;
constexpr char ALPHABET[] = {'a', 'b', '/', '.', '\\', ' ', '\x1b', '\xff', '\xc5', '\x82', '-', 'a'};
constexpr std::uint32_t KINDS[] = {
    test::CPIO_FILE, test::CPIO_DIR,  test::CPIO_LINK,   test::CPIO_CHAR, test::CPIO_BLOCK,
    test::CPIO_FIFO, test::CPIO_SOCKET, 0170000, 0, test::CPIO_FILE,
};

struct Place : fuzz::ScratchFolder {
    fs::path archive = in / "a.cpio";
    Place() : fuzz::ScratchFolder("varlo-system-tar-fuzz") {}
};

Place& place() {
    static Place p;
    return p;
}

// A damaged or hostile archive's errors; and a file and a folder of one
// name meet on the disk (the clash is the extraction target's to refuse).
bool expected(const CoreError& e) {
    const ErrorKind k = e.kind();
    return k == ErrorKind::corrupted || k == ErrorKind::unsupported || k == ErrorKind::limit ||
           k == ErrorKind::unsafe_path ||
           platform::is_condition(e, platform::IoCondition::not_folder) ||
           platform::is_condition(e, platform::IoCondition::exists);
}

// The entries the input describes: per entry a kind byte (its high half a
// device's major number), two bytes of permission bits, a name length and
// the name's letters, a data length and the data, and a byte choosing the
// inode (shared ones make hard links) and the link count.
std::vector<test::CpioEntry> entries_of(const std::uint8_t* data, std::size_t size) {
    std::vector<test::CpioEntry> entries;
    std::size_t at = 0;
    const auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    while (at < size && entries.size() < MAX_ENTRIES) {
        test::CpioEntry e("", 0);
        const std::uint8_t kind = next();
        const std::uint32_t perm = ((std::uint32_t{next()} << 8) | next()) & 07777;
        e.mode = KINDS[(kind & 0x0F) % std::size(KINDS)] | perm;
        for (std::size_t n = next() % 24; n > 0; --n) e.name.push_back(ALPHABET[next() % sizeof ALPHABET]);
        for (std::size_t n = next() % 96; n > 0 && at < size; --n) e.data.push_back(static_cast<char>(next()));
        const std::uint8_t link = next();
        e.ino = (link & 0x0F) != 0 ? 100u + (link & 0x0F) : 0u;
        e.nlink = 1u + (link >> 4) % 3;
        e.rdev_major = kind >> 4;
        e.rdev_minor = perm & 0xFF;
        entries.push_back(std::move(e));
    }
    return entries;
}

void check_destination(const fs::path& out) {
    if (!fs::exists(out)) return;
    for (auto it = fs::recursive_directory_iterator(out); it != fs::end(it); ++it) {
        const fs::file_status st = it->symlink_status();
        if (!fs::is_regular_file(st) && !fs::is_directory(st)) std::abort();
        if (fuzz::is_temporary(it->path())) std::abort();
        if (it->path().filename().native().starts_with(".varlo-tmp-")) std::abort();
    }
}

}  // namespace

// The system reader's child is this program started again: it is nothing
// else, and no fuzzing starts in it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    run_reader_worker_if_asked(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Place& p = place();
    {
        std::ofstream f(p.archive, std::ios::binary | std::ios::trunc);
        const std::string bytes = test::cpio_newc(entries_of(data, size));
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ListLimits list_limits;
    list_limits.max_entries = 2000;
    auto opened = open_any(p.archive, Credentials{}, list_limits);
    if (!opened) {
        if (!expected(opened.error())) std::abort();
    } else {
        CancelFlag cancel{false};
        const ProgressFn quiet = [](const Progress&) {};
        ExtractLimits limits;
        limits.threads = 1;
        limits.max_entries = 2000;
        auto report = extract_any(*opened, p.out, limits, quiet, cancel);
        if (!report && !expected(report.error())) std::abort();
        ExtractLimits test_limits = ExtractLimits::for_verify(1);
        test_limits.max_entries = 2000;
        auto tested = extract_any(*opened, std::nullopt, test_limits, quiet, cancel);
        if (!tested && !expected(tested.error())) std::abort();
    }

    // Beside the archive and the destination there is nothing.
    for (const auto& e : fs::directory_iterator(p.root))
        if (e.path() != p.in && e.path() != p.out) std::abort();
    for (const auto& e : fs::directory_iterator(p.in))
        if (e.path() != p.archive) std::abort();
    check_destination(p.out);
    std::error_code ec;
    fs::remove_all(p.out, ec);
    return 0;
}
