// Our own walk of cpio headers, in every form libarchive reads: portable ASCII
// ("odc", 070707), new ASCII ("newc", 070701) and its "crc" variant
// (070702), and the old binary form in either byte order. Their layouts are
// fixed, so a header whose fields are not what its form allows (a letter
// among the digits, a name without its end) is told as damage of that
// entry, where libarchive would pass over it and the entries after it without
// a word. The walk stops at the trailer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/formats/system/headers/bytes.h"

namespace varlo::cpio {

// One entry's header as read.
struct Header {
    // As the pairing compares it (up to the name's first zero, as name_from
    // gives it); empty when it could not be read.
    std::string name;
    std::uint32_t mode = 0;  // the file type and permission bits
    std::int64_t mtime = 0;  // Unix seconds
    std::uint64_t size = 0;
    std::uint64_t data_offset = 0;  // from the archive's start
    // The "crc" form's 32-bit sum of the data's bytes.
    std::optional<std::uint32_t> sum;
    // Its fields are not what the form allows; the walk ended with it.
    bool damaged = false;

    // Whether a file's data may lie with another name of the same file: a
    // cpio keeps a hard-linked file's data once, with one of its names (its
    // first or its last, as the writer chose), and the header of every
    // other name says 0. Nothing tells which name carries it, so any file
    // whose header says 0 may be one of those.
    bool may_leave_data_to_another_name() const { return size == 0; }
};

struct Walk {
    std::vector<Header> headers;
    bool sums = false;       // the "crc" form: every header carries a sum
    bool complete = false;   // the trailer was reached
    bool truncated = false;  // the file ended inside a header or an entry's data
};

// Whether `head` (an archive's first bytes) starts as a cpio header does.
bool starts_as_cpio(std::span<const std::uint8_t> head);

// The headers of the cpio archive in `in`, at most `max_entries`; with
// `take`, each header is handed to it as it is read rather than kept in the
// walk's `headers` (an archive of millions of entries is held once). Errors:
// only those of reading.
Result<Walk> walk(facts::Bytes& in, std::uint64_t max_entries,
                  const std::function<void(Header&&)>& take = {});

}  // namespace varlo::cpio
