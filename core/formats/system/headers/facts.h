// What our own walk of an archive's headers tells of its entries, for the
// formats the system reader's child turns into a stream for us through
// libarchive (RAR 4 and 5, CAB, LZH, cpio, and the directory tree of an ISO
// 9660 image). libarchive leaves out entries the stream cannot carry, and
// checks neither RAR's CRC-32 nor LZH's CRC-16 nor the sums of cpio's "crc"
// form as it reads; the reader of the child's stream holds what comes
// against these facts. Only headers are read, each
// within the file and the format's own bounds (a RAR 5 header at most
// 2 MiB, a name at most 64 KiB); no data is decoded. Damage ends the walk
// where it is met: what was walked so far stands, the facts say they are
// incomplete and their last entry is the damaged one (without a name where
// the bytes there could not be read as a header at all).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varlo::facts {

enum class Format : std::uint8_t { rar4, rar5, cab, lzh, cpio, iso };

enum class Kind : std::uint8_t {
    file,
    dir,
    link,     // a symbolic or hard link, a junction, a copy of another entry
    special,  // a pipe, a device, a socket
};

// What checks an entry's data.
enum class Check : std::uint8_t {
    none,    // nothing: a CAB block without checksum, a RAR 5 file without CRC-32, a split file
    crc32,   // `crc` is the CRC-32 of the unpacked data (RAR)
    crc16,   // `crc` is the CRC-16 (ARC) of the unpacked data (LZH)
    reader,  // libarchive's reader checks it itself as it reads (CAB blocks with checksums)
    sum32,   // `crc` is the 32-bit sum of the data's bytes (cpio's "crc" form)
};

// Kept for every entry of an archive that may hold millions: the fields
// are laid out without holes, the flags one bit each.
struct Entry {
    // As libarchive names it: UTF-8 (bad sequences replaced), in the form
    // the extraction target works with (normalize_entry_name). An image's
    // entry holds only its own name as its record spells it: its path is
    // made when it is handed on (HeaderFacts::path_of). Names kept in
    // a Unicode form or a declared code page are decoded; other bytes stand
    // as they are (an LZH's are read as Latin-1, as the system reader's
    // child reads them: HeaderFacts::shown_names has how they are shown).
    std::string name;
    std::uint64_t modified = 0;     // FILETIME ticks; 0 = none (a DOS time read as UTC)
    std::uint64_t size = 0;         // the unpacked size the header claims
    std::uint64_t data_offset = 0;  // of the packed data from the archive's start
    std::uint64_t packed = 0;       // bytes of packed data the archive holds for it
    std::uint32_t crc = 0;
    Kind kind = Kind::file;
    Check check = Check::none;
    bool size_known : 1 = true;  // RAR 5 may leave it open
    bool stored : 1 = false;     // kept as it is: never more than `packed` bytes
    bool encrypted : 1 = false;  // its data needs a password
    bool split : 1 = false;      // continued from or into another volume
    // Its header failed its own check or could not be read; the walk ended
    // with it.
    bool damaged : 1 = false;
    // Its mode names no kind of file (cpio): nothing can be made of it.
    bool untyped : 1 = false;
    // Its own record of its data's blocks gives some of them as zeros while
    // the archive holds bytes for it that the record leaves unread (an
    // image's zisofs file whose block pointers end early): what a reader
    // unpacks is not the data its extent holds.
    bool skips_data : 1 = false;
    // Its header may leave its data, and the size, to another name of the
    // same file (a cpio's hard links): a name that comes with another's
    // data is of any size that data has.
    bool data_with_another_name : 1 = false;

    // The claim cannot be true: more stored bytes than the archive holds
    // (a split file's other bytes lie in another volume).
    bool claims_beyond_data() const { return stored && size_known && !split && size > packed; }
    // Its data runs past the end of an archive of `length` bytes.
    bool data_cut(std::uint64_t length) const {
        return data_offset > length || packed > length - data_offset;
    }
};

// An archive's entries in its order. Grown piece by piece: never copied
// whole to a larger place as it grows, nor holding room for as many again.
using Entries = std::deque<Entry>;

// Whether the system reader's child loads a converter for a code page an
// archive's headers declare for names: libarchive asks the C library for
// "CP" and the number, whatever the number, and the C library names its
// converters after Windows code pages, numbered in 16 bits. UTF-8 (65001)
// needs none. For any other number no converter can be had.
constexpr bool converter_named(std::uint32_t code_page) {
    return code_page >= 1 && code_page <= 65535 && code_page != 65001;
}

// A block of data one check covers (see HeaderFacts::checked_blocks).
struct CheckedBlock {
    std::uint64_t end : 63 = 0;
    // The reader checks it before it gives any of its data (it unpacks a
    // compressed block whole), not once it gave the last of it (stored data).
    std::uint64_t checked_first : 1 = 0;

    bool operator==(const CheckedBlock&) const = default;
};

struct HeaderFacts {
    Format format = Format::rar4;
    Entries entries;
    // Where the entries name only themselves (an image's tree, whose paths
    // would otherwise hold every folder's name once for each entry below
    // it): the place of the folder each entry lies in, NO_FOLDER for one
    // in the root. Empty where every entry's name is its whole path.
    std::deque<std::uint32_t> folders;
    static constexpr std::uint32_t NO_FOLDER = 0xFFFFFFFFu;
    bool headers_encrypted = false;  // RAR: nothing past the main header can be read
    bool data_encrypted = false;     // some entry's data needs a password
    // The walk reached the archive's end mark (or its last header). False:
    // it stopped at damage, at the end of the file or at `max_entries`;
    // entries beyond are unknown.
    bool complete = false;
    // The file ended inside a header, an entry's data (the last entry's
    // `data_cut`) or before the end mark the format always writes (RAR 5,
    // LZH).
    bool truncated = false;
    // The format's files carry checks of their data, so a file none checked
    // is worth a word (not so the cpio forms without sums).
    bool checks_files = true;
    // How the entries whose names the converter gives otherwise are shown,
    // by their place: those in no character set the archive declares as the
    // other formats show such bytes, every one that is no UTF-8 as U+FFFD
    // (an LZH's; their `name` is how the converter names them), and a CAB's
    // names in the Unicode form the archive wrote them in, which the
    // converter composes.
    std::unordered_map<std::size_t, std::string> shown_names;
    // The zisofs files of an image whose blocks from some point on are all
    // empty (zeros, which the format keeps as no bytes at all), by their
    // place: where those zeros begin. libarchive's reader gives such a file
    // only up to its last block that holds bytes.
    std::unordered_map<std::size_t, std::uint64_t> zero_tails;
    // The files whose data is in a method the system reader cannot unpack,
    // by their place: the method as their header names it (an LZH's
    // "-lh1-"). Their headers read; their data never does.
    std::unordered_map<std::size_t, std::string> unsupported_methods;
    // Where each check covers a block of data that may hold several files'
    // (a CAB's data blocks, each with its checksum): the blocks in the order
    // of their data, folder after folder, each with where its data ends in
    // that run of all their data. A failed check is that of every file whose
    // data its block holds, and of no other.
    std::vector<CheckedBlock> checked_blocks;
    // Where each file's data starts in that run, by the file's place: every
    // file with data in blocks that carry checks.
    std::unordered_map<std::size_t, std::uint64_t> block_data_starts;
    // The Windows code pages the headers declare for their names (an
    // LZH's), each once, those converter_named names: the converters the
    // system reader's child loads before its filter, every one of them, as
    // it can load none under its filter.
    std::vector<std::uint32_t> code_pages;

    // The name the entry at `index` is paired, listed and written by: its
    // own where it is whole, else its folders' names and its own joined
    // (spelled_path) and taken as libarchive names it (name_from). Made
    // anew for each call; the second form makes it in `scratch` only where
    // it must be made.
    std::string path_of(std::size_t index) const;
    std::string_view path_of(std::size_t index, std::string& scratch) const;
    // The names of the entry's folders and its own as the records spell
    // them, each followed by "/" but the last.
    std::string spelled_path(std::size_t index) const;
};

}  // namespace varlo::facts
