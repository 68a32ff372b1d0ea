// The 7z container: reading (signature header, plain, encoded and encrypted
// headers, folders of copy, LZMA, LZMA2, PPMd, Deflate, BZip2 and 7zAES
// coders with Delta, BCJ2 and the branch filters of every machine in front,
// solid blocks, entries streamed one after another) and writing (one LZMA2
// folder per file, optionally AES-256 encrypted, with a compressed or
// encrypted header). A small library of its own: the engine calls it
// through this header as it would call an outside one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/container/container.h"
#include "core/container/volumes.h"
#include "core/engine/pipeline.h"
#include "core/formats/codecs/lzma_raw.h"
#include "core/formats/sevenz/records.h"
#include "core/platform/files.h"

namespace varlo::sevenz {

namespace fs = std::filesystem;

inline constexpr std::array<std::uint8_t, 6> SIGNATURE = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr std::size_t SIGNATURE_HEADER_SIZE = 32;
// The signature header's fields after the signature: the format version, the
// CRC of the rest of it, and where the next header lies, its size and CRC.
inline constexpr std::size_t SIG_VERSION_MAJOR = 6;
inline constexpr std::size_t SIG_VERSION_MINOR = 7;
inline constexpr std::size_t SIG_START_CRC = 8;
inline constexpr std::size_t SIG_NEXT_OFFSET = 12;
inline constexpr std::size_t SIG_NEXT_SIZE = 20;
inline constexpr std::size_t SIG_NEXT_CRC = 28;

// Method ids as stored (the id bytes read as one big-endian number).
namespace method {
inline constexpr std::uint64_t copy = 0x00;
inline constexpr std::uint64_t lzma2 = 0x21;
inline constexpr std::uint64_t lzma = 0x030101;
inline constexpr std::uint64_t delta = 0x03;
// Branch filters: 7z's own ids, and the xz ids that 7z also uses (the only
// ones for ARM64 and RISC-V).
inline constexpr std::uint64_t bcj_x86 = 0x03030103;
inline constexpr std::uint64_t bcj_x86_short = 0x04;
inline constexpr std::uint64_t ppc = 0x03030205;
inline constexpr std::uint64_t ppc_short = 0x05;
inline constexpr std::uint64_t ia64 = 0x03030401;
inline constexpr std::uint64_t ia64_short = 0x06;
inline constexpr std::uint64_t arm = 0x03030501;
inline constexpr std::uint64_t arm_short = 0x07;
inline constexpr std::uint64_t armt = 0x03030701;
inline constexpr std::uint64_t armt_short = 0x08;
inline constexpr std::uint64_t sparc = 0x03030805;
inline constexpr std::uint64_t sparc_short = 0x09;
inline constexpr std::uint64_t arm64 = 0x0A;
inline constexpr std::uint64_t riscv = 0x0B;
inline constexpr std::uint64_t bcj2 = 0x0303011B;
inline constexpr std::uint64_t deflate = 0x040108;
inline constexpr std::uint64_t bzip2 = 0x040202;
inline constexpr std::uint64_t ppmd = 0x030401;
inline constexpr std::uint64_t aes = 0x06F10701;
}  // namespace method

// A method's name, as 7z tools show it ("LZMA2", "7zAES", "PPMD"), or its id
// in hexadecimal when unknown.
std::string method_name(std::uint64_t id);

// Whether Windows attributes mark a link: the reparse-point bit, or, with the
// Unix-extension bit 0x8000, a symbolic-link mode in the upper 16 bits.
bool is_link(std::uint32_t attributes);

// The read, write and run bits of the Unix mode that attributes with the
// Unix-extension bit carry in their upper 16 bits; none without that bit.
std::optional<std::uint32_t> unix_permissions(std::uint32_t attributes);

// The attributes of a new entry as 7-Zip writes them on Unix: the folder or
// the plain-file (archive) bit, and with read, write and run bits the Unix
// extension with the whole mode (its kind and those bits) in the upper half.
std::uint32_t entry_attributes(bool is_dir, std::optional<std::uint32_t> permissions);

struct ReadOptions {
    std::uint64_t threads = 1;  // kept for decoding, clamped to 1..256
    // Most memory one coder may need (LZMA dictionaries and the like).
    std::uint64_t memory_limit = DEFAULT_MEMORY_LIMIT;
    // Most key-derivation rounds (a power of two) accepted; more is
    // refused as unsupported rather than spent (at most 24).
    std::uint32_t max_kdf_power = 24;
};

// Called for each entry with its bytes; returns whether the walk goes on.
// The data reader ends after the entry's size and checks the stored CRC-32
// when its end is read; what the visitor leaves unread is decoded and dropped.
using EntryVisitor = std::function<bool(std::size_t index, const Entry& entry, ByteReader& data)>;

class Reader {
public:
    // Reads the signature header and the header, decoding and decrypting it
    // when it is stored encoded. `password`: its UTF-8 bytes; null or empty
    // when none was given (an encrypted header then gives password_required).
    static Result<Reader> open(VolumeReader source, const SecretBuffer* password,
                               const ReadOptions& options = {});

    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    const std::vector<Entry>& entries() const;
    const std::vector<Folder>& folders() const;
    // The header itself was stored encrypted (names hidden without the password).
    bool header_encrypted() const;
    // Some folder holds a 7zAES coder: the content needs the password.
    bool content_encrypted() const;
    // The thread count kept for decoding: with more than one, walk decodes
    // the folders on the block pipeline.
    std::uint64_t threads() const;
    // The threads that decode in walk: the workers of the block pipeline
    // that decodes the folders (fewer than asked for where memory is
    // short); 1 on one thread.
    std::uint64_t decoding_threads() const;

    // Folders in order with their files in order, then every entry without
    // data (empty files, folders, anti-items) in archive order. Returns the
    // first error of decoding, also one the visitor met in the data and
    // stopped for; the visitor stopping for its own reasons is no error.
    // With more than one thread, folders are decoded side by side: those of
    // up to 8 MiB whole, larger LZMA2 folders in the runs their stream resets
    // at, any other in order beside the visitor. The visitor sees the same
    // entries, bytes and first error either way, on the calling thread.
    Status walk(const EntryVisitor& visit);
    // One entry's bytes on their own: its folder is decoded from the start.
    // The stream refers to this reader, which must outlive it.
    Result<std::unique_ptr<ByteReader>> open_entry(std::size_t index);

    struct State;  // the layer's own, opaque to callers

private:
    explicit Reader(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

// Opens the archive's parts (`VolumeReader::open`, so ".7z.001" series read
// as one) and the reader; an empty password counts as none.
Result<Reader> open_7z(const fs::path& path, const SecretBuffer* password, std::uint64_t threads);

// ---------------------------------------------------------------------------
// Writing.

// Where the archive goes: appended bytes, and the signature header written
// last over the first 32 bytes.
class Output {
public:
    virtual ~Output() = default;
    virtual Status write(std::span<const std::uint8_t> bytes) = 0;
    virtual Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
};

// An open file, written through a buffer of 1 MiB.
class FileOutput final : public Output {
public:
    explicit FileOutput(platform::FileHandle& file) : file_(file) { buf_.reserve(BUFFER); }
    Status write(std::span<const std::uint8_t> bytes) override;
    Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    Status flush();

private:
    static constexpr std::size_t BUFFER = std::size_t{1} << 20;
    platform::FileHandle& file_;
    std::vector<std::uint8_t> buf_;
};

class MemoryOutput final : public Output {
public:
    Status write(std::span<const std::uint8_t> bytes) override;
    Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    std::vector<std::uint8_t> bytes;
};

struct WriteOptions {
    std::uint32_t preset = 6;  // xz preset of the LZMA2 coder, 0..9
    // The password's UTF-8 bytes; null or empty: no encryption.
    const SecretBuffer* password = nullptr;
    // With a password: the header goes through the same coders as the data.
    bool encrypt_header = false;
    // Key-derivation rounds as a power of two: 19, what 7z tools use;
    // lower only where speed matters more than guessing cost (tests).
    std::uint32_t kdf_power = 19;
};

struct NewEntry {
    std::string name;  // '/'-separated
    std::optional<std::uint64_t> ctime, atime, mtime;
    // None: the plain-file bit for a file, the folder bit for a folder. Every
    // entry gets attributes: readers built on libarchive refuse a header in
    // which only some entries have them.
    std::optional<std::uint32_t> attributes;
};

// Input bytes compressed as one LZMA2 run (independent of the others) for a
// preset: 4 × its dictionary, at least 1 MiB, at most 256 MiB.
std::uint64_t run_size(std::uint32_t preset);

// The memory the runs in flight of pack_files share at a preset, whatever
// the worker count: for dictionaries past 8 MiB (one encoder alone then
// takes hundreds of megabytes), what one encoder takes at the full
// dictionary, as any tool needs for one file as large as it (a run that
// needs more goes alone); else 0, the worker count bounding the runs.
std::uint64_t shared_run_memory(std::uint32_t preset);

// Writes one archive: every file a folder of its own (LZMA2, and AES-256 when
// there is a password, each folder with a fresh random IV under one key
// derived with 2^19 rounds), the header LZMA-compressed, or with the data's
// coders when it is to be encrypted, then the signature header.
class Writer {
public:
    // Derives the key (when there is a password) and reserves the signature header.
    static Result<Writer> create(Output& out, const WriteOptions& options);
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();

    Status add_directory(const NewEntry& entry);
    // Reads `data` to its end, compressing it in runs of run_size() with
    // `encoder` (made for this writer's preset); a file that proves empty
    // is stored as an empty file.
    Status add_file(const NewEntry& entry, ByteReader& data, Lzma2RunEncoder& encoder);

    // The same in steps, for callers that compress runs elsewhere: begin,
    // the runs in order (each from Lzma2RunEncoder::encode_run), end with the
    // file's size and CRC-32.
    Status begin_file(const NewEntry& entry);
    Status write_run(std::span<const std::uint8_t> run);
    Status end_file(std::uint64_t size, std::uint32_t crc);

    // The header and the signature header; nothing may be added afterwards.
    Status finish();

    std::uint32_t preset() const;

private:
    struct State;
    explicit Writer(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

// One input of pack_files.
struct PackInput {
    NewEntry entry;
    bool is_dir = false;
    std::uint64_t size = 0;  // expected; only plans the work
    // Opens the file's bytes; called on the producer thread, in order. No
    // reader (and no error): the file is gone and is left out of the archive.
    std::function<Result<std::unique_ptr<ByteReader>>()> open;
};

// Packs the inputs in order on the block pipeline: the producer reads each
// file in runs, `threads` workers (each with one encoder, allocated at its
// first run; a run past the smallest dictionary hands its memory back when
// done) compress them within shared_run_memory(), and the calling thread
// writes them in order. The archive does not depend on the thread count. `cancel` is read
// before each input; `item_done(index)` runs on the calling thread once an
// input is in the archive. Returns the worker count used.
Result<std::uint64_t> pack_files(Writer& writer, const std::vector<PackInput>& inputs,
                                 std::uint64_t threads, const CancelFlag& cancel,
                                 const std::function<void(std::size_t index)>& item_done);

}  // namespace varlo::sevenz
