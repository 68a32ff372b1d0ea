// The ZIP writer: local headers, entry data, the central directory and the
// end records, and the drivers that write a list of items (plain, AES-256,
// and the hidden-names container).
#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "core/base/util.h"
#include "core/formats/zip/container.h"
#include "core/platform/metadata.h"

namespace varlo::zipf {

namespace {

constexpr std::uint16_t MADE_BY = (std::uint16_t{HOST_UNIX} << 8) | 63;  // Unix, APPNOTE 6.3
constexpr std::uint16_t NEEDED_ZIP64 = 45;
constexpr std::uint16_t NEEDED_AES = 51;
// External attributes of an entry made on Unix: the mode in the upper half.
std::uint32_t file_attributes(std::optional<std::uint32_t> permissions) {
    return (0100000u | (permissions ? *permissions & 0777u : 0644u)) << 16;
}
std::uint32_t folder_attributes(std::optional<std::uint32_t> permissions) {
    return ((040000u | (permissions ? *permissions & 0777u : 0755u)) << 16) |
           platform::FILE_ATTRIBUTE_DIRECTORY;
}
constexpr std::uint32_t MAX32 = 0xFFFFFFFF;
constexpr std::size_t ZIP64_LOCAL_EXTRA = 20;  // id, length, two sizes
constexpr std::size_t AES_EXTRA = 11;          // id, length, 7 data bytes

void append_bytes(std::vector<std::uint8_t>& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

std::uint32_t clamp32(std::uint64_t v) { return v >= MAX32 ? MAX32 : static_cast<std::uint32_t>(v); }

bool has_high_byte(std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The 0x9901 field: AE-2, vendor "AE", the key strength, the real method.
std::vector<std::uint8_t> aes_field(std::uint8_t strength, std::uint16_t real_method) {
    std::vector<std::uint8_t> f;
    append_u16(f, EXTRA_AES);
    append_u16(f, 7);
    append_u16(f, 2);
    f.push_back('A');
    f.push_back('E');
    f.push_back(strength);
    append_u16(f, real_method);
    return f;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sinks.

FileSink::FileSink(platform::FileHandle file, std::size_t buffer) : file_(std::move(file)), capacity_(buffer) {
    buf_.reserve(capacity_);
}

Status FileSink::flush() {
    if (buf_.empty()) return {};
    Status st = file_.write_all(buf_);
    if (st) file_.start_writeback(flushed_, buf_.size());
    flushed_ += buf_.size();
    buf_.clear();
    return st;
}

Status FileSink::write(std::span<const std::uint8_t> bytes) {
    if (buf_.size() + bytes.size() > capacity_) VARLO_CHECK(flush());
    if (bytes.size() >= capacity_) {
        VARLO_CHECK(file_.write_all(bytes));
        flushed_ += bytes.size();
        return {};
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
}

Status FileSink::patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (offset > position() || bytes.size() > position() - offset) internal_error("ZIP: poprawka poza plikiem");
    // The part already in the file goes there; the rest is still buffered.
    if (offset < flushed_) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), flushed_ - offset));
        VARLO_CHECK(file_.pwrite_all(bytes.first(n), offset));
        bytes = bytes.subspan(n);
        offset += n;
    }
    if (!bytes.empty()) std::memcpy(buf_.data() + (offset - flushed_), bytes.data(), bytes.size());
    return {};
}

Status FileSink::finish() {
    VARLO_CHECK(flush());
    VARLO_CHECK(file_.sync());
    return file_.close();
}

namespace {

// The bytes of an inner ZIP handed straight to the open entry of an outer
// writer: nothing can be rewritten, so its entries carry data descriptors.
class EntrySink final : public ZipSink {
public:
    explicit EntrySink(ZipWriter& outer) : outer_(outer) {}
    Status write(std::span<const std::uint8_t> bytes) override {
        VARLO_CHECK(outer_.write(bytes));
        written_ += bytes.size();
        return {};
    }
    std::uint64_t position() const override { return written_; }
    bool seekable() const override { return false; }
    Status patch(std::uint64_t, std::span<const std::uint8_t>) override {
        internal_error("ZIP: poprawka strumienia");
    }

private:
    ZipWriter& outer_;
    std::uint64_t written_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Records.

Compression compression_for(Level level) {
    switch (level) {
        case Level::store: return {0, 0};
        case Level::fast: return {8, 1};
        case Level::normal: return {8, 6};
        case Level::max: return {8, 9};
    }
    return {8, 6};
}

std::vector<std::uint8_t> central_record(const Entry& e) {
    // Only values that do not fit in 32 bits go to the zip64 field.
    std::vector<std::uint8_t> z64;
    if (e.uncompressed_size >= MAX32) append_u64(z64, e.uncompressed_size);
    if (e.compressed_size >= MAX32) append_u64(z64, e.compressed_size);
    if (e.local_offset >= MAX32) append_u64(z64, e.local_offset);
    std::vector<std::uint8_t> extra;
    if (!z64.empty()) {
        append_u16(extra, EXTRA_ZIP64);
        append_u16(extra, static_cast<std::uint16_t>(z64.size()));
        extra.insert(extra.end(), z64.begin(), z64.end());
    }
    extra.insert(extra.end(), e.extra.begin(), e.extra.end());

    std::vector<std::uint8_t> b;
    b.reserve(CENTRAL_HEADER_SIZE + e.raw_name.size() + extra.size());
    append_u32(b, SIG_CENTRAL);
    append_u16(b, e.version_made_by);
    append_u16(b, e.version_needed);
    append_u16(b, e.flags);
    append_u16(b, e.method);
    append_u16(b, e.dos_time);
    append_u16(b, e.dos_date);
    append_u32(b, e.crc32);
    append_u32(b, clamp32(e.compressed_size));
    append_u32(b, clamp32(e.uncompressed_size));
    append_u16(b, static_cast<std::uint16_t>(e.raw_name.size()));
    append_u16(b, static_cast<std::uint16_t>(extra.size()));
    append_u16(b, 0);  // comment
    append_u16(b, 0);  // disk
    append_u16(b, e.internal_attributes);
    append_u32(b, e.external_attributes);
    append_u32(b, clamp32(e.local_offset));
    append_bytes(b, e.raw_name);
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}

std::vector<std::uint8_t> end_records(std::uint64_t entries, std::uint64_t cd_offset, std::uint64_t cd_size) {
    std::vector<std::uint8_t> b;
    if (entries >= 0xFFFF || cd_offset >= MAX32 || cd_size >= MAX32) {
        const std::uint64_t z64_pos = cd_offset + cd_size;
        append_u32(b, SIG_END64);
        append_u64(b, END64_SIZE - 12);  // the record's size after this field
        append_u16(b, MADE_BY);
        append_u16(b, NEEDED_ZIP64);
        append_u32(b, 0);  // this disk
        append_u32(b, 0);  // disk of the directory
        append_u64(b, entries);
        append_u64(b, entries);
        append_u64(b, cd_size);
        append_u64(b, cd_offset);
        append_u32(b, SIG_END64_LOCATOR);
        append_u32(b, 0);
        append_u64(b, z64_pos);
        append_u32(b, 1);  // disks in all
    }
    const auto n16 = static_cast<std::uint16_t>(std::min<std::uint64_t>(entries, 0xFFFF));
    append_u32(b, SIG_END);
    append_u16(b, 0);
    append_u16(b, 0);
    append_u16(b, n16);
    append_u16(b, n16);
    append_u32(b, clamp32(cd_size));
    append_u32(b, clamp32(cd_offset));
    append_u16(b, 0);  // comment
    return b;
}

// ---------------------------------------------------------------------------
// The writer.

struct ZipWriter::Open {
    std::size_t record = 0;
    std::uint64_t local_offset = 0;
    std::uint64_t sizes_at = 0;  // offset of the zip64 field's two sizes in the local header
    Compression compression;
    std::optional<AesEntryKeys> keys;
    std::optional<AesCtr> ctr;
    std::optional<HmacSha1> mac;
    std::vector<std::uint8_t> pending;  // input not compressed yet
    std::vector<std::uint8_t> dict;     // the 32 KiB of input before `pending`
    std::vector<std::uint8_t> out;      // compressed bytes on their way out
    std::vector<std::uint8_t> crypt;    // the same encrypted
    std::uint32_t crc = 0;
    std::uint64_t raw = 0;
    std::uint64_t csize = 0;
    bool external = false;  // blocks come from write_deflated
};

ZipWriter::ZipWriter(ZipSink& sink) : sink_(sink) {}
ZipWriter::~ZipWriter() = default;

Status ZipWriter::start_entry(Entry r) {
    if (r.raw_name.size() > 0xFFFF) return zip_write_error("nazwa pozycji dłuższa niż 65535 bajtów");
    if (has_high_byte(r.raw_name)) r.flags |= FLAG_UTF8;
    if (!sink_.seekable() && !r.is_dir()) r.flags |= FLAG_DESCRIPTOR;
    r.version_made_by = MADE_BY;
    r.local_offset = sink_.position();

    std::vector<std::uint8_t> b;
    b.reserve(LOCAL_HEADER_SIZE + r.raw_name.size() + ZIP64_LOCAL_EXTRA + r.extra.size());
    append_u32(b, SIG_LOCAL);
    append_u16(b, r.version_needed);
    append_u16(b, r.flags);
    append_u16(b, r.method);
    append_u16(b, r.dos_time);
    append_u16(b, r.dos_date);
    append_u32(b, 0);  // CRC-32: set when the data is done
    append_u32(b, MAX32);
    append_u32(b, MAX32);
    append_u16(b, static_cast<std::uint16_t>(r.raw_name.size()));
    append_u16(b, static_cast<std::uint16_t>(ZIP64_LOCAL_EXTRA + r.extra.size()));
    append_bytes(b, r.raw_name);
    append_u16(b, EXTRA_ZIP64);
    append_u16(b, 16);
    append_u64(b, 0);
    append_u64(b, 0);
    b.insert(b.end(), r.extra.begin(), r.extra.end());
    VARLO_CHECK(sink_.write(b));
    records_.push_back(std::move(r));
    return {};
}

Status ZipWriter::add_folder(std::string_view name, std::uint64_t modified,
                             std::optional<std::uint32_t> permissions) {
    if (open_) internal_error("ZIP: pozycja otwarta");
    Entry r;
    r.raw_name = std::string(name) + "/";
    r.version_needed = NEEDED_ZIP64;
    const DosDateTime dt = dos_from_filetime(modified);
    r.dos_date = dt.date;
    r.dos_time = dt.time;
    r.extra = extended_time_field(modified);
    r.external_attributes = folder_attributes(permissions);
    return start_entry(std::move(r));
}

Status ZipWriter::begin_file(std::string_view name, std::uint64_t modified, Compression compression,
                             std::optional<AesEntryKeys> keys,
                             std::optional<std::uint32_t> permissions) {
    if (open_) internal_error("ZIP: pozycja otwarta");
    Entry r;
    r.raw_name = std::string(name);
    const DosDateTime dt = dos_from_filetime(modified);
    r.dos_date = dt.date;
    r.dos_time = dt.time;
    r.extra = extended_time_field(modified);
    r.external_attributes = file_attributes(permissions);
    r.method = compression.method;
    r.version_needed = NEEDED_ZIP64;
    if (keys) {
        r.flags |= FLAG_ENCRYPTED;
        r.method = static_cast<std::uint16_t>(Method::aes);
        r.version_needed = NEEDED_AES;
        const std::vector<std::uint8_t> aes = aes_field(keys->strength, compression.method);
        r.extra.insert(r.extra.end(), aes.begin(), aes.end());
        r.encryption = Encryption::aes;
        r.aes_version = 2;
        r.aes_strength = keys->strength;
    }
    r.real_method = compression.method;
    const std::size_t name_len = r.raw_name.size();
    VARLO_CHECK(start_entry(std::move(r)));

    auto o = std::make_unique<Open>();
    o->record = records_.size() - 1;
    o->local_offset = records_.back().local_offset;
    o->sizes_at = o->local_offset + LOCAL_HEADER_SIZE + name_len + 4;
    o->compression = compression;
    if (compression.method == static_cast<std::uint16_t>(Method::deflate)) {
        if (!deflater_ || deflater_level_ != compression.level) {
            deflater_ = std::make_unique<BlockDeflater>(compression.level);
            deflater_level_ = compression.level;
        }
        o->pending.reserve(DEFLATE_BLOCK);
    }
    if (keys) {
        // Salt and password verifier lead the data, in the clear.
        std::vector<std::uint8_t> head(keys->salt_bytes().begin(), keys->salt_bytes().end());
        head.insert(head.end(), keys->verifier().begin(), keys->verifier().end());
        VARLO_CHECK(sink_.write(head));
        o->csize += head.size();
        o->ctr.emplace(keys->cipher_key());
        o->mac.emplace(keys->mac_key());
        o->keys = std::move(keys);
    }
    open_ = std::move(o);
    return {};
}

Status ZipWriter::emit(std::span<const std::uint8_t> bytes) {
    Open& o = *open_;
    o.csize += bytes.size();
    if (!o.ctr) return sink_.write(bytes);
    constexpr std::size_t CHUNK = 65536;
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), CHUNK);
        o.crypt.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        o.ctr->apply(o.crypt);
        o.mac->update(o.crypt);
        VARLO_CHECK(sink_.write(o.crypt));
        bytes = bytes.subspan(n);
    }
    return {};
}

Status ZipWriter::flush_block(bool last) {
    Open& o = *open_;
    o.crc = crc32_update(o.crc, o.pending);
    o.raw += o.pending.size();
    o.out.clear();
    VARLO_CHECK(deflater_->deflate_block(o.dict, o.pending, last, o.out));
    VARLO_CHECK(emit(o.out));
    // The next block is primed with the last 32 KiB of input before it.
    if (o.pending.size() >= DEFLATE_DICTIONARY) {
        o.dict.assign(o.pending.end() - DEFLATE_DICTIONARY, o.pending.end());
    } else {
        o.dict.insert(o.dict.end(), o.pending.begin(), o.pending.end());
        if (o.dict.size() > DEFLATE_DICTIONARY)
            o.dict.erase(o.dict.begin(), o.dict.end() - DEFLATE_DICTIONARY);
    }
    o.pending.clear();
    return {};
}

Status ZipWriter::write(std::span<const std::uint8_t> data) {
    if (!open_) internal_error("ZIP: brak otwartej pozycji");
    Open& o = *open_;
    bytes_in_ += data.size();
    if (o.compression.method != static_cast<std::uint16_t>(Method::deflate)) {
        o.crc = crc32_update(o.crc, data);
        o.raw += data.size();
        return emit(data);
    }
    // A full block is compressed only once more data shows it is not the last.
    while (!data.empty()) {
        if (o.pending.size() == DEFLATE_BLOCK) VARLO_CHECK(flush_block(false));
        const std::size_t n = std::min(data.size(), DEFLATE_BLOCK - o.pending.size());
        o.pending.insert(o.pending.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
    }
    return {};
}

Status ZipWriter::write_deflated(std::span<const std::uint8_t> compressed, std::uint64_t raw_len,
                                 std::uint32_t raw_crc) {
    if (!open_) internal_error("ZIP: brak otwartej pozycji");
    Open& o = *open_;
    o.external = true;
    o.crc = crc32_combine(o.crc, raw_crc, raw_len);
    o.raw += raw_len;
    bytes_in_ += raw_len;
    return emit(compressed);
}

Status ZipWriter::end_file() {
    if (!open_) internal_error("ZIP: brak otwartej pozycji");
    Open& o = *open_;
    // The rest of the input (possibly nothing) closes the Deflate stream;
    // blocks compressed elsewhere brought their own last block.
    if (o.compression.method == static_cast<std::uint16_t>(Method::deflate) && !o.external)
        VARLO_CHECK(flush_block(true));
    if (o.mac) {
        const auto code = o.mac->finish();
        VARLO_CHECK(sink_.write(code));
        o.csize += code.size();
    }
    Entry& r = records_[o.record];
    r.crc32 = o.keys ? 0 : o.crc;  // AE-2: the authentication code replaces the CRC
    r.compressed_size = o.csize;
    r.uncompressed_size = o.raw;
    if (sink_.seekable()) {
        std::array<std::uint8_t, 4> crc{};
        put_u32(crc.data(), r.crc32);
        VARLO_CHECK(sink_.patch(o.local_offset + 14, crc));
        std::array<std::uint8_t, 16> sizes{};
        put_u64(sizes.data(), r.uncompressed_size);
        put_u64(sizes.data() + 8, r.compressed_size);
        VARLO_CHECK(sink_.patch(o.sizes_at, sizes));
    } else {
        std::vector<std::uint8_t> d;
        append_u32(d, SIG_DESCRIPTOR);
        append_u32(d, r.crc32);
        append_u64(d, r.compressed_size);
        append_u64(d, r.uncompressed_size);
        VARLO_CHECK(sink_.write(d));
    }
    open_.reset();
    return {};
}

Status ZipWriter::finish() {
    if (open_) internal_error("ZIP: pozycja otwarta");
    const std::uint64_t cd_offset = sink_.position();
    for (const Entry& r : records_) VARLO_CHECK(sink_.write(central_record(r)));
    const std::uint64_t cd_size = sink_.position() - cd_offset;
    return sink_.write(end_records(records_.size(), cd_offset, cd_size));
}

// ---------------------------------------------------------------------------
// Drivers.

Result<std::optional<SecretBuffer>> password_text(const PackOptions& options) {
    if (!options.password) return std::optional<SecretBuffer>();
    if (!is_valid_utf8(options.password->view()))
        return CoreError::invalid_input("Hasło musi być tekstem UTF-8.");
    return std::optional<SecretBuffer>(SecretBuffer::from_slice(options.password->span()));
}

CoreError zip_write_error(std::string_view what) { return CoreError::invalid_input(fmt::format("ZIP: {}", what)); }

Result<platform::FileHandle> open_input_by_path(const InputItem& item) {
    return platform::open_read_sequential(item.source);
}

namespace {

constexpr std::size_t READ_PIECE = 1048576;

// Writes every item into `w`: the file-data bytes copied, what was packed.
Status write_items(ZipWriter& w, const std::vector<InputItem>& items, Level level,
                   const SecretBuffer* password, std::uint64_t total, const ProgressFn& progress,
                   const CancelFlag& cancel, const OpenInput& open, ZipWritten& written) {
    std::uint64_t& copied = written.bytes_in;
    written.packed.reserve(items.size());
    // One read buffer for all files: a fresh 1 MiB a file would cost more
    // than many small files themselves.
    std::vector<std::uint8_t> buf(READ_PIECE);
    for (const InputItem& item : items) {
        if (is_cancelled(cancel)) return CoreError::cancelled();
        if (item.is_dir) {
            VARLO_CHECK(w.add_folder(item.name, item.modified, item.permissions));
            written.packed.push_back(packed_item(item, nullptr, 0));
            continue;
        }
        // Opened before its entry begins: a file gone since the listing
        // leaves no entry behind.
        auto file = open(item);
        if (!file) {
            std::optional<std::string> note = vanished_note(item, file.error());
            if (!note) return open_input_error(item, file.error());
            written.skipped.push_back(std::move(*note));
            continue;
        }
        std::optional<AesEntryKeys> keys;
        if (password) {
            VARLO_TRY(AesEntryKeys k, derive_aes_keys_random(password->span()));
            keys = std::move(k);
        }
        VARLO_CHECK(w.begin_file(item.name, item.modified, compression_for(level), std::move(keys),
                                 item.permissions));
        // Read to the end, whatever size the listing recorded: the entry
        // holds exactly what was there.
        std::uint64_t this_file = 0;
        for (;;) {
            VARLO_TRY(std::size_t got, in_file(file->read_some(buf.data(), buf.size()), item.source));
            if (got == 0) break;
            VARLO_CHECK(w.write(std::span(buf).first(got)));
            copied += got;
            this_file += got;
            if (progress) progress(Progress{item.name, copied, total, 1, ProgressPhase::packing});
            if (is_cancelled(cancel)) return CoreError::cancelled();
        }
        VARLO_CHECK(w.end_file());
        if (this_file != item.size) written.changed.push_back(item.name);
        written.packed.push_back(packed_item(item, &*file, this_file));
        (void)file->close();  // read only: a failed close loses nothing
    }
    return {};
}

// ---------------------------------------------------------------------------
// Deflate on the block pipeline: the producer cuts every file into the
// blocks ZipWriter::write would make (DEFLATE_BLOCK bytes, each primed with
// the 32 KiB before it, the last one closing the stream), workers deflate
// them, and the calling thread writes entries in order. The archive is the
// one the single-threaded path makes, for any worker count.

// What a job carries, in its tag and again in the first byte of its output:
// the kind, and for the first block of a file the mark that its worker
// derives the entry's keys (PBKDF2 costs about a millisecond a file). A file
// gone since the listing sends one empty part of its own kind, so that the
// writer still counts every item in order.
enum : std::uint8_t { PART_FOLDER = 0, PART_BLOCK = 1, PART_LAST = 2, PART_GONE = 3, PART_KIND = 3, PART_FIRST = 4 };
constexpr std::size_t PART_HEAD = 8;  // dictionary length, item index

// What a worker keeps for the run: the deflater and its window.
constexpr std::uint64_t DEFLATER_MEMORY = 400u << 10;

// Fills `buf` from the file; fewer bytes only at its end.
Result<std::size_t> read_full(platform::FileHandle& file, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        VARLO_TRY(const std::size_t n, file.read_some(buf.data() + got, buf.size() - got));
        if (n == 0) break;
        got += n;
    }
    return got;
}

struct Produced {
    std::vector<PackedItem> packed;
    std::vector<std::string> changed;
    std::vector<std::string> skipped;
};

// The producer: one folder part for a folder, at least one block for a
// file (an empty file sends one empty last block). A job's data is the
// dictionary's length and the item's index (4 bytes each), the dictionary
// and the block.
Result<Produced> produce_parts(const std::vector<InputItem>& items, const OpenInput& open,
                               BlockSender& sender) {
    Produced produced;
    produced.packed.reserve(items.size());
    for (std::size_t index = 0; index < items.size(); ++index) {
        const InputItem& item = items[index];
        if (sender.cancel_requested()) return CoreError::cancelled();
        if (item.is_dir) {
            VARLO_CHECK(sender.send_block({}, PART_FOLDER));
            produced.packed.push_back(packed_item(item, nullptr, 0));
            continue;
        }
        auto file = open(item);
        if (!file) {
            std::optional<std::string> note = vanished_note(item, file.error());
            if (!note) return open_input_error(item, file.error());
            produced.skipped.push_back(std::move(*note));
            VARLO_CHECK(sender.send_block({}, PART_GONE));
            continue;
        }
        std::uint64_t copied = 0;
        std::vector<std::uint8_t> dictionary;
        // Read into the run's buffers, never zero-filled: a small file does
        // not cost a cleared megabyte.
        BlockBuffer block = sender.buffer(DEFLATE_BLOCK);
        VARLO_TRY(std::size_t got, in_file(read_full(*file, block), item.source));
        block.resize(got);
        for (std::uint8_t first = PART_FIRST;; first = 0) {
            // A full block is the last only when nothing follows it.
            BlockBuffer after;
            if (block.size() == DEFLATE_BLOCK) {
                if (sender.cancel_requested()) return CoreError::cancelled();
                after = sender.buffer(DEFLATE_BLOCK);
                VARLO_TRY(got, in_file(read_full(*file, after), item.source));
                after.resize(got);
            }
            const bool last = after.empty();
            BlockBuffer job = sender.buffer(PART_HEAD + dictionary.size() + block.size());
            put_u32(job.data(), static_cast<std::uint32_t>(dictionary.size()));
            put_u32(job.data() + 4, static_cast<std::uint32_t>(index));
            std::copy(dictionary.begin(), dictionary.end(), job.begin() + PART_HEAD);
            std::copy(block.begin(), block.end(),
                      job.begin() + static_cast<std::ptrdiff_t>(PART_HEAD + dictionary.size()));
            copied += block.size();
            // Every block but the last is full, so its tail is the next one's window.
            dictionary.assign(block.end() - static_cast<std::ptrdiff_t>(std::min(block.size(), DEFLATE_DICTIONARY)),
                              block.end());
            VARLO_CHECK(sender.send_block(std::move(job), (last ? PART_LAST : PART_BLOCK) | first));
            if (last) break;
            block = std::move(after);
        }
        if (copied != item.size) produced.changed.push_back(item.name);
        produced.packed.push_back(packed_item(item, &*file, copied));
        (void)file->close();  // read only: a failed close loses nothing
    }
    return produced;
}

// With a password, the worker of a file's first block derives the entry's
// keys into its item's slot of `keys`: each slot is written by one worker
// before its block is handed on, and read by the in-order writer after.
BlockWorkerFactory deflate_parts(int level, const SecretBuffer* password,
                                 std::vector<std::optional<AesEntryKeys>>& keys) {
    return [level, password, &keys]() -> Result<BlockWorker> {
        auto deflater = std::make_shared<BlockDeflater>(level);
        return BlockWorker([deflater, password, &keys](BlockJob& job) -> Result<BlockOutput> {
            BlockOutput out;
            const std::span<const std::uint8_t> data(job.data);
            // Room for the part's tag, its CRC and Deflate's worst case.
            out.bytes = job.buffer(5 + data.size() + data.size() / 8 + 1024);
            out.bytes.resize(1);
            out.bytes[0] = job.tag;
            const std::uint8_t kind = job.tag & PART_KIND;
            if (kind == PART_FOLDER || kind == PART_GONE) return out;
            const std::uint32_t dictionary_len = get_u32(data.data());
            const std::uint32_t index = get_u32(data.data() + 4);
            const auto dictionary = data.subspan(PART_HEAD, dictionary_len);
            const auto block = data.subspan(PART_HEAD + dictionary_len);
            if (password && (job.tag & PART_FIRST)) {
                VARLO_TRY(AesEntryKeys k, derive_aes_keys_random(password->span()));
                keys[index] = std::move(k);
            }
            out.bytes.resize(5);
            put_u32(out.bytes.data() + 1, crc32_update(0, block));
            VARLO_CHECK(deflater->deflate_block(dictionary, block, (job.tag & PART_KIND) == PART_LAST,
                                                out.bytes));
            out.raw_len = block.size();
            return out;
        });
    };
}

std::uint64_t deflate_workers(std::uint64_t threads) {
    return plan_pipeline(threads, PipelineCost{DEFLATE_BLOCK + DEFLATE_DICTIONARY + 4, DEFLATER_MEMORY})
        .workers;
}

Status write_items_deflated(ZipWriter& w, const std::vector<InputItem>& items, Level level,
                            const SecretBuffer* password, std::uint64_t total, const ProgressFn& progress,
                            const CancelFlag& cancel, const OpenInput& open, std::uint64_t threads,
                            ZipWritten& written) {
    const Compression compression = compression_for(level);
    const std::uint64_t workers = deflate_workers(threads);
    std::vector<std::optional<AesEntryKeys>> keys(password ? items.size() : 0);
    std::size_t next = 0;  // the item the next part belongs to
    bool in_file = false;
    auto produced = run_pipeline(
        PipelinePlan{workers, DEFLATE_BLOCK + DEFLATE_DICTIONARY + 4}, cancel,
        [&](BlockSender& sender) { return produce_parts(items, open, sender); },
        deflate_parts(compression.level, password, keys),
        [&](std::uint64_t, BlockOutput& part) -> Status {
            const InputItem& item = items[next];
            const std::uint8_t kind = part.bytes[0] & PART_KIND;
            if (kind == PART_GONE) {
                ++next;
                return {};
            }
            if (kind == PART_FOLDER) {
                ++next;
                return w.add_folder(item.name, item.modified, item.permissions);
            }
            if (!in_file) {
                std::optional<AesEntryKeys> entry_keys;
                if (password) {
                    entry_keys = std::move(keys[next]);
                    keys[next].reset();
                    if (!entry_keys) internal_error("ZIP: brak kluczy pozycji");
                }
                VARLO_CHECK(w.begin_file(item.name, item.modified, compression,
                                         std::move(entry_keys), item.permissions));
                in_file = true;
            }
            VARLO_CHECK(w.write_deflated(std::span(part.bytes).subspan(5), part.raw_len,
                                         get_u32(part.bytes.data() + 1)));
            written.bytes_in += part.raw_len;
            if (progress) progress(Progress{item.name, written.bytes_in, total, workers, ProgressPhase::packing});
            if (kind == PART_LAST) {
                VARLO_CHECK(w.end_file());
                in_file = false;
                ++next;
            }
            return {};
        });
    if (!produced) return std::move(produced).error();
    written.packed = std::move(produced->packed);
    written.changed = std::move(produced->changed);
    written.skipped = std::move(produced->skipped);
    written.workers = workers;
    return {};
}

// Deflated entries go through the pipeline; stored ones are copied here.
Status write_all(ZipWriter& w, const std::vector<InputItem>& items, Level level, const SecretBuffer* password,
                 std::uint64_t total, const ProgressFn& progress, const CancelFlag& cancel, const OpenInput& open,
                 std::uint64_t threads, ZipWritten& written) {
    if (compression_for(level).method == static_cast<std::uint16_t>(Method::deflate))
        return write_items_deflated(w, items, level, password, total, progress, cancel, open, threads, written);
    return write_items(w, items, level, password, total, progress, cancel, open, written);
}

}  // namespace

std::uint64_t zip_workers(Level level, std::uint64_t threads) {
    return compression_for(level).method == static_cast<std::uint16_t>(Method::deflate) ? deflate_workers(threads)
                                                                                       : 1;
}

Result<ZipWritten> write_zip(const std::vector<InputItem>& items, platform::FileHandle file, Level level,
                             const SecretBuffer* password, std::uint64_t total, const ProgressFn& progress,
                             const CancelFlag& cancel, const OpenInput& open, std::uint64_t threads) {
    FileSink sink(std::move(file));
    ZipWriter w(sink);
    ZipWritten written;
    VARLO_CHECK(write_all(w, items, level, password, total, progress, cancel, open, threads, written));
    VARLO_CHECK(w.finish());
    written.bytes_out = sink.position();
    VARLO_CHECK(sink.finish());
    return written;
}

Result<ZipWritten> write_hidden_names_zip(const std::vector<InputItem>& items, platform::FileHandle file,
                                          Level level, const SecretBuffer& password, std::uint64_t total,
                                          const ProgressFn& progress, const CancelFlag& cancel,
                                          const OpenInput& open, std::uint64_t threads) {
    FileSink sink(std::move(file));
    ZipWriter outer(sink);
    VARLO_TRY(AesEntryKeys keys, derive_aes_keys_random(password.span()));
    // The container entry: no time, stored, encrypted.
    VARLO_CHECK(outer.begin_file(HIDDEN_NAMES_ENTRY, 0, compression_for(Level::store), std::move(keys)));
    EntrySink inner_sink(outer);
    ZipWriter inner(inner_sink);
    ZipWritten written;
    VARLO_CHECK(write_all(inner, items, level, nullptr, total, progress, cancel, open, threads, written));
    VARLO_CHECK(inner.finish());
    VARLO_CHECK(outer.end_file());
    VARLO_CHECK(outer.finish());
    written.bytes_out = sink.position();
    VARLO_CHECK(sink.finish());
    return written;
}

// ---------------------------------------------------------------------------
// The ZIP row of the table of formats.

namespace {

class ZipWriteSession final : public WriteSession {
public:
    ZipWriteSession(const WriteJob& job, std::optional<SecretBuffer> password)
        : job_(job), password_(std::move(password)) {}

    Result<WrittenArchive> write(platform::FileHandle file) override {
        const PackOptions& options = job_.options;
        InputOpener opener;
        const OpenInput open = [&](const InputItem& item) { return opener.open(item); };
        const bool hidden = password_ && options.hide_names;
        auto zip = hidden ? write_hidden_names_zip(job_.items, std::move(file), options.level, *password_,
                                                   job_.total, job_.progress, job_.cancel, open, job_.threads)
                          : write_zip(job_.items, std::move(file), options.level,
                                      password_ ? &*password_ : nullptr, job_.total, job_.progress,
                                      job_.cancel, open, job_.threads);
        password_.reset();  // zeroed as it goes, whatever the outcome
        // The sources' failures name their files; what is left is the
        // archive's own (a full disk) and names the archive.
        if (!zip) return std::move(zip).error().in_file(utf8_lossy(job_.output.native()));

        WrittenArchive result;
        PackReport& report = result.report;
        report.format = ArchiveFormat::zip;
        const std::uint64_t files = count_input_files(job_.items);
        report.files = files - zip->skipped.size();
        report.dirs = job_.items.size() - files;
        report.bytes_in = zip->bytes_in;
        report.bytes_out = zip->bytes_out;
        report.encryption = hidden            ? "ZIP AES-256 z ukrytymi nazwami (kontener)"
                            : password_given_ ? "ZIP AES-256"
                                              : std::string(description(Suite::none));
        report.threads = zip->workers;
        report.changed = std::move(zip->changed);
        result.packed = std::move(zip->packed);
        result.skipped = std::move(zip->skipped);
        return result;
    }

private:
    const WriteJob& job_;
    std::optional<SecretBuffer> password_;
    const bool password_given_ = password_.has_value();
};

class ZipFormatWriter final : public FormatWriter {
public:
    Status check(const PackOptions& options) const override {
        // A password that is no text is refused before anything is read.
        VARLO_TRY(const std::optional<SecretBuffer> password, password_text(options));
        (void)password;
        return {};
    }

    // Deflate runs on the block pipeline; stored entries are copied on the
    // calling thread.
    std::uint64_t plan_threads(const PackOptions& options, std::uint64_t threads) const override {
        return zip_workers(options.level, threads);
    }

    Result<std::unique_ptr<WriteSession>> begin(const WriteJob& job) const override {
        VARLO_TRY(std::optional<SecretBuffer> password, password_text(job.options));
        return std::unique_ptr<WriteSession>(std::make_unique<ZipWriteSession>(job, std::move(password)));
    }

    // A hidden-names ZIP holds one entry, the inner ZIP: that one's entries
    // are what was packed, read through the decrypting source in place.
    std::optional<Status> verify_written(const fs::path& written, const PackOptions& options,
                                         const PackReport& report,
                                         const CancelFlag& cancel) const override {
        if (!options.hide_names || !options.password) return std::nullopt;
        return [&]() -> Status {
            VARLO_TRY(const HiddenNamesTest tested,
                      test_hidden_names_zip(written, *options.password, cancel));
            if (tested.files != report.files) return verification_failed();
            return {};
        }();
    }
};

}  // namespace

std::shared_ptr<const FormatWriter> zip_format_writer() {
    static const auto writer = std::make_shared<const ZipFormatWriter>();
    return writer;
}

}  // namespace varlo::zipf
