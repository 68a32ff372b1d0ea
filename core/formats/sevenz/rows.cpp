#include "core/formats/sevenz/rows.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/formats/format.h"
#include "core/formats/sevenz/aes.h"
#include "core/platform/metadata.h"

namespace varlo {

namespace {

using platform::FILE_ATTRIBUTE_ARCHIVE;
using platform::FILE_ATTRIBUTE_DIRECTORY;
// The pieces an entry's data is handed to the extraction target in.
constexpr std::size_t EXTRACT_PIECE = std::size_t{1} << 20;

// A password that encrypts: present and not empty.
const SecretBuffer* usable_password(const std::optional<SecretBuffer>& password) {
    return password && !password->empty() ? &*password : nullptr;
}

// A time is stored only when it is set and fits a FILETIME (top bit clear).
std::optional<std::uint64_t> stored_time(std::uint64_t filetime) {
    if (filetime == 0 || (filetime >> 63) != 0) return std::nullopt;
    return filetime;
}

std::string encryption_text(bool encrypted, bool names_hidden) {
    if (!encrypted) return "bez szyfrowania";
    return names_hidden ? "7z AES-256 z ukrytymi nazwami" : "7z AES-256";
}

// ---------------------------------------------------------------------------
// Writing

// A source file read to its end by the pipeline's producer. When the end is
// reached the item is recorded as packed, from the open file, with the bytes
// really read: the in-order side sees it once the file's last block arrives.
class SourceReader final : public ByteReader {
public:
    SourceReader(const InputItem& item, platform::FileHandle file, PackedItem& slot)
        : item_(item), file_(std::move(file)), slot_(slot) {}

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (ended_ || buf.empty()) return std::size_t{0};
        auto got = file_.read_some(buf.data(), buf.size());
        if (!got) {
            CoreError e = std::move(got).error().in_file(display_path(item_.source));
            return CoreError::invalid_input(fmt::format("7z: {}", e.message()));
        }
        if (*got == 0) {
            ended_ = true;
            slot_ = packed_item(item_, &file_, read_);
        }
        read_ += *got;
        return *got;
    }

private:
    const InputItem& item_;
    platform::FileHandle file_;
    PackedItem& slot_;
    std::uint64_t read_ = 0;
    bool ended_ = false;
};

class SevenZipWriteSession final : public WriteSession {
public:
    explicit SevenZipWriteSession(const WriteJob& job) : job_(job) {}

    Result<WrittenArchive> write(platform::FileHandle file) override {
        const PackOptions& options = job_.options;
        const SecretBuffer* password = usable_password(options.password);
        const bool hide = password && options.hide_names;

        sevenz::WriteOptions wo;
        wo.preset = sevenz_preset(options.level);
        wo.password = password;
        wo.encrypt_header = hide;
        if (password && job_.progress)
            job_.progress(Progress{{}, 0, job_.total, job_.threads, ProgressPhase::deriving_key});
        sevenz::FileOutput out(file);
        auto writer = sevenz::Writer::create(out, wo);
        if (!writer) {
            if (writer.error().kind() == ErrorKind::io) return output_error(std::move(writer).error());
            return std::move(writer).error();
        }

        WrittenArchive written;
        written.packed.resize(job_.items.size());
        // Files gone since the listing, by item: left out with a note.
        std::vector<bool> gone(job_.items.size(), false);
        InputOpener opener;  // used on the producer thread only, in order
        std::vector<sevenz::PackInput> inputs = pack_inputs(opener, written, gone);

        // Progress once an item is in the archive, counted by the sizes the
        // items record.
        std::uint64_t done = 0;
        const auto item_done = [&](std::size_t index) {
            const InputItem& item = job_.items[index];
            if (!item.is_dir) done += item.size;
            if (job_.progress)
                job_.progress(Progress{item.name, std::min(done, job_.total), job_.total,
                                       job_.threads, ProgressPhase::packing});
        };
        auto packed = sevenz::pack_files(*writer, inputs, job_.threads, job_.cancel, item_done);
        if (!packed) {
            (void)out.flush();
            if (packed.error().kind() == ErrorKind::io)
                return output_error(std::move(packed).error());
            return std::move(packed).error();
        }
        // What was left out was never packed, so it is never removed as a source.
        for (std::size_t i = gone.size(); i-- > 0;)
            if (gone[i])
                written.packed.erase(written.packed.begin() + static_cast<std::ptrdiff_t>(i));
        if (job_.progress)
            job_.progress(Progress{{}, done, job_.total, job_.threads, ProgressPhase::finishing});
        VARLO_CHECK(named(writer->finish()));
        VARLO_CHECK(named(out.flush()));
        return closed(file, std::move(written), encryption_text(password != nullptr, hide));
    }

private:
    // The writer's inputs, one per item: a folder is recorded as packed at
    // once, a file is opened when the pipeline reaches it, and a file gone
    // since the listing is left out with a note (and marked in `gone`).
    std::vector<sevenz::PackInput> pack_inputs(InputOpener& opener, WrittenArchive& written,
                                               std::vector<bool>& gone) const {
        std::vector<sevenz::PackInput> inputs;
        inputs.reserve(job_.items.size());
        for (std::size_t i = 0; i < job_.items.size(); ++i) {
            const InputItem& item = job_.items[i];
            sevenz::PackInput in;
            in.entry.name = item.name;
            std::replace(in.entry.name.begin(), in.entry.name.end(), '\\', '/');
            in.entry.ctime = stored_time(item.created);
            in.entry.mtime = stored_time(item.modified);
            in.entry.attributes = sevenz::entry_attributes(item.is_dir, item.permissions);
            in.is_dir = item.is_dir;
            in.size = item.size;
            if (item.is_dir) {
                written.packed[i] = packed_item(item, nullptr, 0);
                ++written.report.dirs;
            } else {
                PackedItem& slot = written.packed[i];
                in.open = [&opener, &item, &slot, &written, &gone,
                           i]() -> Result<std::unique_ptr<ByteReader>> {
                    auto f = opener.open(item);
                    if (!f) {
                        std::optional<std::string> note = vanished_note(item, f.error());
                        if (!note) return open_input_error(item, f.error());
                        written.skipped.push_back(std::move(*note));
                        written.report.files -= 1;
                        written.report.bytes_in -= item.size;
                        gone[i] = true;
                        return std::unique_ptr<ByteReader>();
                    }
                    return std::unique_ptr<ByteReader>(
                        std::make_unique<SourceReader>(item, std::move(*f), slot));
                };
                ++written.report.files;
                written.report.bytes_in += item.size;
            }
            inputs.push_back(std::move(in));
        }
        return inputs;
    }

    // The written archive made durable and closed, and its report completed.
    Result<WrittenArchive> closed(platform::FileHandle& file, WrittenArchive written,
                                  std::string encryption) const {
        VARLO_CHECK(named(file.sync()));
        VARLO_TRY(const platform::FileMeta meta, named(platform::query_metadata(file)));
        VARLO_CHECK(named(file.close()));
        PackReport& report = written.report;
        report.output = job_.output;
        report.format = ArchiveFormat::seven_z;
        report.bytes_out = meta.size;
        report.encryption = std::move(encryption);
        report.threads = job_.threads;
        return written;
    }

    // Failures of the archive file itself name it.
    CoreError output_error(CoreError e) const {
        return std::move(e).in_file(display_path(job_.output));
    }
    Status named(Status st) const {
        if (!st) return output_error(std::move(st).error());
        return st;
    }
    template <class T>
    Result<T> named(Result<T> r) const {
        if (!r) return output_error(std::move(r).error());
        return r;
    }

    const WriteJob& job_;
};

class SevenZipFormatWriter final : public FormatWriter {
public:
    Status check(const PackOptions&) const override { return {}; }

    // LZMA2 runs on the block pipeline: workers bounded by memory, each with
    // one encoder of the level's preset beside its runs in flight.
    std::uint64_t plan_threads(const PackOptions& options, std::uint64_t threads) const override {
        const std::uint32_t preset = sevenz_preset(options.level);
        const PipelineCost cost{sevenz::run_size(preset), Lzma2RunEncoder(preset).memory_usage()};
        return plan_pipeline(threads, cost).workers;
    }

    Result<std::unique_ptr<WriteSession>> begin(const WriteJob& job) const override {
        // A password the method cannot take is refused before any file exists.
        if (const SecretBuffer* pw = usable_password(job.options.password)) {
            VARLO_TRY(const SecretBuffer utf16, sevenz::password_utf16le(pw->span()));
            (void)utf16;
        }
        return std::unique_ptr<WriteSession>(std::make_unique<SevenZipWriteSession>(job));
    }
};

// ---------------------------------------------------------------------------
// Reading

ListingRow listing_row_of(const sevenz::Entry& e) {
    const std::string name = normalize_entry_name(e.name);
    const std::uint64_t modified = e.mtime.value_or(0);
    if (e.is_dir) {
        ListingRow row;
        row.path = name;
        row.kind = archive::EntryKind::dir;
        row.attributes = FILE_ATTRIBUTE_DIRECTORY;
        row.modified = modified;
        return row;
    }
    if (e.attributes && sevenz::is_link(*e.attributes)) return link_listing_row(e.name, modified);
    ListingRow row;
    row.path = name;
    row.kind = archive::EntryKind::file;
    row.size = e.size;
    row.modified = modified;
    row.attributes = e.attributes ? (*e.attributes & 0xFBFFu) : FILE_ATTRIBUTE_ARCHIVE;
    return row;
}

const SecretBuffer* given_password(const Credentials& credentials) {
    return credentials.password ? &*credentials.password : nullptr;
}

class SevenZipFormatReader final : public FormatReader {
public:
    Result<EncryptionInfo> describe(const fs::path& path, ArchiveFormat format) const override {
        VARLO_TRY(VolumeReader parts, VolumeReader::open(path));
        EncryptionInfo info;
        info.format = format;
        auto reader = sevenz::Reader::open(std::move(parts), nullptr);
        if (!reader) {
            const ErrorKind k = reader.error().kind();
            if (k != ErrorKind::password_required && k != ErrorKind::wrong_password)
                return std::move(reader).error();
            info.text = "7z AES-256 (z ukrytymi nazwami)";
            info.encrypted = true;
            info.names_hidden = true;
            return info;
        }
        info.encrypted = reader->content_encrypted();
        info.text = info.encrypted ? "7z AES-256" : "bez szyfrowania";
        return info;
    }

    Result<OpenedArchive> open(const fs::path& path, ArchiveFormat format,
                               const Credentials& credentials,
                               const ListLimits& limits) const override {
        const SecretBuffer* password = given_password(credentials);
        VARLO_TRY(sevenz::Reader reader, sevenz::open_7z(path, password, 1));
        const std::vector<sevenz::Entry>& entries = reader.entries();
        if (entries.size() > limits.max_entries)
            return CoreError::limit(fmt::format("archiwum ma ponad {} pozycji", limits.max_entries));
        const bool aes = reader.content_encrypted();
        if (aes && (!password || password->empty())) return CoreError::password_required();

        ForeignArchive record = new_foreign_archive(path, format, password);
        // Only the archive's coders say whether it is encrypted: a password
        // given for a plain archive protects nothing.
        record.encrypted = aes;
        record.encryption = aes ? "7z AES-256" : "bez szyfrowania";
        record.entries.reserve(entries.size());
        for (const sevenz::Entry& e : entries)
            if (!e.is_anti) record.entries.push_back(listing_row_of(e));
        return OpenedArchive(std::move(record));
    }

    using FormatReader::read_entry;
    // The format allows no way to one file but through its solid block:
    // the walk decodes every block before the file's, and its own up to the
    // file, dropping what it passes (counted in the progress).
    Status read_entry(const OpenedArchive& opened, const ListingRow& row, const EntryBytesFn& take,
                      const EntryProgressFn& progress, const CancelFlag& cancel) const override {
        // One thread: the walk then decodes in order on this thread, where
        // the cancel flag is read between pieces.
        VARLO_TRY(sevenz::Reader reader, sevenz::open_7z(opened.path(), opened.password(), 1));
        const std::vector<sevenz::Entry>& entries = reader.entries();
        std::size_t wanted = entries.size();
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (!entries[i].is_dir && normalize_entry_name(entries[i].name) == row.path) {
                wanted = i;
                break;
            }
        if (wanted == entries.size()) return entry_missing(row.path);
        std::uint64_t total = 0;
        if (const std::optional<std::uint32_t> folder = entries[wanted].folder) {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const sevenz::Entry& e = entries[i];
                if (e.folder && (*e.folder < *folder || (*e.folder == *folder && i <= wanted)))
                    total = e.size > std::numeric_limits<std::uint64_t>::max() - total
                                ? std::numeric_limits<std::uint64_t>::max()
                                : total + e.size;
            }
        }
        std::uint64_t done = 0;
        const auto counted = [&](std::size_t got) {
            done += got;
            if (progress) progress(done, total);
        };
        const EntryBytesFn drop = [](std::span<const std::uint8_t>) -> Status { return {}; };
        Status read;
        bool reached = false;
        Status walked = reader.walk([&](std::size_t index, const sevenz::Entry&, ByteReader& data) {
            reached = index == wanted;
            read = hand_over(data, reached ? take : drop, cancel, counted);
            return !reached && read;
        });
        if (!read) return read;
        if (!walked) return walked;
        if (reached) return {};
        return entry_missing(row.path);
    }

    Status extract(const OpenedArchive& opened, ExtractTarget& target, const ExtractLimits& limits,
                   const ProgressFn&, const CancelFlag& cancel) const override {
        const std::uint64_t threads = std::clamp<std::uint64_t>(resolve_threads(limits.threads), 1,
                                                                MAX_PIPELINE_WORKERS);
        VARLO_TRY(sevenz::Reader reader, sevenz::open_7z(opened.path(), opened.password(), threads));
        // Progress and the report show the threads that decode.
        target.report().threads = reader.decoding_threads();
        std::optional<CoreError> slot;
        std::vector<std::uint8_t> buffer(EXTRACT_PIECE);
        Status walked = reader.walk([&](std::size_t, const sevenz::Entry& e, ByteReader& data) {
            return extract_7z_entry(target, slot, e, data, buffer, cancel);
        });
        if (slot) return std::move(*slot);
        return walked;
    }
};

}  // namespace

std::uint32_t sevenz_preset(Level level) {
    static constexpr std::array<std::uint32_t, 4> PRESETS = {0, 1, 6, 9};
    return PRESETS[std::min<std::size_t>(static_cast<std::size_t>(level), PRESETS.size() - 1)];
}

std::shared_ptr<const FormatWriter> sevenz_format_writer() {
    static const auto writer = std::make_shared<const SevenZipFormatWriter>();
    return writer;
}

std::shared_ptr<const FormatReader> sevenz_format_reader() {
    static const auto reader = std::make_shared<const SevenZipFormatReader>();
    return reader;
}

FormatRow sevenz_format_row() {
    FormatRow row = basic_row(ArchiveFormat::seven_z, "7z", {"7z"}, {{0, sevenz::SIGNATURE}});
    row.aliases = {"7zip"};
    row.mime = "application/x-7z-compressed";
    row.abilities = {.password = true, .names = NameHiding::by_default, .preview = true};
    row.reader = sevenz_format_reader();
    row.writer = sevenz_format_writer();
    return row;
}

bool extract_7z_entry(ExtractTarget& target, std::optional<CoreError>& slot,
                      const sevenz::Entry& entry, ByteReader& data,
                      std::vector<std::uint8_t>& buffer, const CancelFlag& cancel) {
    if (entry.is_anti) return true;
    TargetEntry t;
    t.name = entry.name;
    t.modified = entry.mtime.value_or(0);
    const auto stop = [&](CoreError e) {
        slot = std::move(e);
        return false;
    };
    if (entry.is_dir) {
        t.kind = TargetEntry::Kind::dir;
        if (Status st = target.add_dir(t); !st) return stop(std::move(st).error());
        return true;
    }
    t.attributes = entry.attributes.value_or(FILE_ATTRIBUTE_ARCHIVE);
    if (sevenz::is_link(t.attributes)) {
        // A link's data (its target) is read through, never written.
        std::array<std::uint8_t, 8192> scratch;
        for (;;) {
            auto got = data.read(scratch);
            if (!got) {
                const CoreError& e = got.error();
                return stop(classify_read_error(
                    CoreError::corrupted(e.detail_text().empty() ? e.message() : e.detail_text()),
                    normalize_entry_name(entry.name)));
            }
            if (*got == 0) break;
        }
        t.kind = TargetEntry::Kind::link;
        if (Status st = target.add_link(t); !st) return stop(std::move(st).error());
        return true;
    }
    t.size = entry.size;
    t.permissions = sevenz::unix_permissions(t.attributes);
    // The layer checks each entry's CRC-32 as it reads it, and nothing asks
    // for a SHA-256 of 7z data: the data goes in without one (the digest
    // would cost the one thread that hands the entries on as much as
    // writing them does).
    if (Status st = target.begin_file(t); !st) return stop(std::move(st).error());
    if (buffer.empty()) buffer.resize(EXTRACT_PIECE);
    for (;;) {
        if (is_cancelled(cancel)) return stop(CoreError::cancelled());
        auto got = data.read(buffer);
        if (!got)
            return stop(
                classify_read_error(std::move(got).error(), normalize_entry_name(entry.name)));
        if (*got == 0) break;
        if (Status st = target.write_digested(std::span(buffer).first(*got)); !st)
            return stop(std::move(st).error());
    }
    auto written = target.finish_digested(std::string(), std::nullopt);
    if (!written) return stop(std::move(written).error());
    if (entry.crc) target.count_verified();
    return true;
}

}  // namespace varlo
