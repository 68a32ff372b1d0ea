// The system reader's child: this program started again with
// READER_WORKER_SWITCH and the name of one input form. It reads the archive
// from its standard input through the system's libarchive with exactly one
// format reader enabled (the one our own walk found) and no filter at all,
// and writes the same entries to its standard output as a plain stream that
// our tar walk reads: pax with names as the bytes they are, or cpio ("newc"
// or "odc") for a cpio. It opens no file: input, output and its remarks on
// standard error are the three descriptors it is given. Before it reads a
// byte, its system-call filter is in force (platform::confine_reader): a
// call beyond what that needs ends it with a remark naming the call. What it
// says on
// standard error is one remark a line, in a form of its own (remark_line),
// never libarchive's text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varlo {

inline constexpr std::string_view READER_WORKER_SWITCH = "--archive-reader-worker";

// What the child reads, each through the one libarchive reader of its name,
// and what it writes: a cpio stream for a cpio, a pax stream for the rest.
enum class ReaderInput : std::uint8_t {
    rar4,
    rar5,
    iso9660,
    cab,
    lha,
    cpio_newc,  // newc and crc in, newc out
    cpio_odc,   // odc and the binary forms in, odc out
};

// The word that names it on the child's command line.
std::string_view reader_input_word(ReaderInput input);

// The child's arguments: the switch, the input's word, then each Windows
// code page the archive's headers declare for names that a converter can be
// named for (facts::converter_named), in decimal, whose converters it loads
// before its filter.
std::vector<std::string> reader_arguments(ReaderInput input,
                                          std::span<const std::uint32_t> code_pages);

// Runs the child when the command line asks for it (the switch as its first
// argument) and ends the process with the child's exit code, without running
// anything registered to run at exit; returns at once otherwise. Every
// program that can read through the system reader calls it first thing in
// main, before anything else of it starts.
void run_reader_worker_if_asked(int argc, char** argv);

// ---- What the child says ----

// What one remark tells.
enum class Said : std::uint8_t {
    nothing,       // no remark
    special,       // a socket, which no stream form holds
    untyped,       // an entry with no file type
    nameless,      // an entry without a name
    longer,        // more data than the entry declares
    shorter,       // less data than the entry declares
    password,      // an entry that needs a password
    unrecognized,  // not an archive of the format
    memory,        // it ran out of memory (its cap)
    unsupported,   // a method or kind it does not read
    charset,       // a name in a character set it cannot convert (Remark::charset)
    damaged,       // any other failure
    refused,       // a system call its filter refused (Remark::call)
    unfiltered,    // its filter could not be loaded: it read nothing
};

struct Remark {
    Said said = Said::nothing;
    bool header = false;  // met between entries, reading a header
    bool checksum = false;
    bool truncated = false;
    std::string name;  // the entry it names as the stream does; empty when none
    // The bytes of the entry's data that came: of a file whose data ended
    // early where the reader's blocks may leave its end unsaid (an image's),
    // where the stream holds the rest as zeros, which only the archive's own
    // record can vouch for; of a file whose data failed, before the failure.
    std::optional<std::uint64_t> came;
    long call = -1;  // the system call refused; -1 when none is named
    // The character set a name could not be converted from, as libarchive
    // names it ("CP70000"); the remark's line holds it where others name an
    // entry.
    std::string charset;
};

// Where libarchive failed.
enum class ReaderStage : std::uint8_t {
    open,    // recognising the archive
    header,  // reading an entry's header
    data,    // reading an entry's data
    write,   // writing an entry's header to the stream (an entry it cannot hold)
};

// libarchive's account of a failure (its error number and text) as the
// remark the child makes of it, naming the entry `name` (raw bytes).
Remark reader_remark_of(ReaderStage stage, int error_number, std::string_view text,
                        std::string_view name);

// One remark as the child writes it (without the line feed), and read back
// from such a line: nothing for a line that is no remark. A refused call's
// remark names the call by its number in decimal where others name an entry.
std::string remark_line(const Remark& remark);
std::optional<Remark> remark_from_line(std::string_view line);

}  // namespace varlo
