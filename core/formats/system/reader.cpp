#include "core/formats/system/reader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/base/crc32.h"
#include "core/base/secret.h"
#include "core/base/util.h"
#include "core/container/volumes.h"
#include "core/engine/sink.h"
#include "core/formats/format.h"
#include "core/formats/system/headers/iso.h"
#include "core/formats/system/headers/lzh.h"
#include "core/formats/system/headers/walk.h"
#include "core/formats/system/reader_seam.h"
#include "core/formats/system/reader_worker.h"
#include "core/formats/system/signatures.h"
#include "core/formats/tar/read.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/process.h"

namespace varlo {

std::atomic<const seam::ReaderStandIn*> seam::reader_stand_in{nullptr};

namespace {

// The most address space the child may take (our own program with
// libarchive; a sanitizer's runtime cannot start under such a cap).
// What the messages call its cap.
constexpr std::uint64_t TAR_MEMORY_GIB = 2;
constexpr std::uint64_t TAR_MEMORY = platform::SANITIZED_BUILD ? 0 : TAR_MEMORY_GIB << 30;
// How long the child's output may stand still while we wait for it. It
// reads the archive as fast as the disk gives it and passes data on as it
// decodes, so a real archive keeps it moving; five minutes leave room for a
// busy machine, a slow network share or a skip across a large image, and
// still end a child that waits on something that never comes.
constexpr std::chrono::seconds TAR_STALL{300};

// The processor time the child may use on an archive of `length` bytes. Its
// work grows with what it decodes, which our limits keep to a ratio of the
// archive's size; ten seconds for each MiB (decoding at 100 KiB/s, where
// even PPMd on a slow machine does well over 10 MiB/s) over a base of ten
// minutes is far beyond any real archive and still ends one that spins.
std::uint64_t tar_cpu_seconds(std::uint64_t length) {
    return 600 + length / 1048576 * 10;
}
// What is read of a dropped entry's stored data at a time.
constexpr std::size_t CARRY_PIECE = 1048576;

// The first bytes of the archive, as many as its signature may need (fewer
// when it is shorter).
std::vector<std::uint8_t> head_of(platform::FileHandle& archive) {
    std::vector<std::uint8_t> head(signatures::LONGEST_HEAD);
    std::size_t got = 0;
    while (got < head.size()) {
        auto n = archive.pread_some(head.data() + got, head.size() - got, got);
        if (!n || *n == 0) break;
        got += *n;
    }
    head.resize(got);
    return head;
}

std::optional<signatures::Kind> kind_of(const std::vector<std::uint8_t>& head) {
    return signatures::kind_of(head);
}

bool is_lzh(const std::vector<std::uint8_t>& head) {
    return kind_of(head) == signatures::Kind::lzh;
}

bool is_cpio(const std::vector<std::uint8_t>& head) {
    const auto kind = kind_of(head);
    return kind && signatures::is_cpio(*kind);
}

// Detection's view of the signatures of `kinds`: each with the word that
// names what it shows (empty for a row that reads one kind).
std::vector<Magic> magics_of(std::initializer_list<signatures::Kind> kinds, bool labelled) {
    std::vector<Magic> out;
    for (const signatures::Signature& s : signatures::all()) {
        if (std::find(kinds.begin(), kinds.end(), s.kind) == kinds.end()) continue;
        const std::string_view kind = !labelled                     ? std::string_view()
                                      : signatures::is_cpio(s.kind) ? "CPIO"
                                                                    : "LZH";
        out.push_back({s.offset, s.bytes, 0, s.sound, kind});
    }
    return out;
}

// A format of its own row read here, and how the `formats` command's last
// line names it.
struct OneFormat {
    RowFacts facts;
    std::string_view system_word;
};

constexpr OneFormat ONE_FORMAT_ROWS[] = {
    {{ArchiveFormat::rar, "rar", "rar", {}, "application/vnd.rar"}, "RAR"},
    {{ArchiveFormat::cab, "cab", "cab", {}, "application/vnd.ms-cab-compressed"}, "CAB"},
    // The byte after the volume descriptor's signature must be there too.
    {{ArchiveFormat::iso,
      "iso",
      "iso",
      {iso::SYSTEM_AREA + 1, iso::DESCRIPTOR_MAGIC, iso::SYSTEM_AREA + 7},
      "application/x-cd-image"},
     "ISO"},
};

// What messages call the archive: its format's label, LZH and CPIO told
// apart within the row they share.
std::string label_of(ArchiveFormat format, const std::vector<std::uint8_t>& head) {
    if (format == ArchiveFormat::lzh_cpio) {
        if (is_lzh(head)) return "LZH";
        if (is_cpio(head)) return "CPIO";
    }
    return std::string(format_label(format));
}

// What the child reads the archive as, by what our walk found (`walked`)
// and its first bytes: a cpio stays cpio, in the form that holds all its
// sizes and keeps each hard link's data where the archive had it ("newc"
// for newc and crc, "odc" for the older forms): a pax stream would drop
// the data that newc stores with a file's last link.
std::optional<ReaderInput> input_of(facts::Format walked, const std::vector<std::uint8_t>& head) {
    switch (walked) {
        case facts::Format::rar4: return ReaderInput::rar4;
        case facts::Format::rar5: return ReaderInput::rar5;
        case facts::Format::iso: return ReaderInput::iso9660;
        case facts::Format::cab: return ReaderInput::cab;
        case facts::Format::lzh: return ReaderInput::lha;
        case facts::Format::cpio: {
            const auto kind = kind_of(head);
            if (kind == signatures::Kind::cpio_newc || kind == signatures::Kind::cpio_crc)
                return ReaderInput::cpio_newc;
            return ReaderInput::cpio_odc;
        }
    }
    return std::nullopt;
}

StreamFormat stream_of(ReaderInput input) {
    return input == ReaderInput::cpio_newc || input == ReaderInput::cpio_odc ? StreamFormat::cpio
                                                                             : StreamFormat::tar;
}

// ---------------------------------------------------------------------------
// What the child says, in our words. Its standard error is read line by
// line: each remark is a line of its own form (remark_line); any other line
// (a crash's words) says nothing. Its remarks name entries by the bytes the
// stream names them by.

std::vector<Remark> remarks_of(std::string_view err) {
    std::vector<Remark> out;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        if (end == std::string_view::npos) end = err.size();
        if (std::optional<Remark> r = remark_from_line(err.substr(start, end - start))) {
            r->name = normalize_entry_name(utf8_lossy(r->name));
            // A blank name says nothing: the entry is named by its place
            // where it is known.
            if (r->name.find_first_not_of(" \t\n\r\v\f") == std::string::npos) r->name.clear();
            out.push_back(std::move(*r));
        }
        start = end + 1;
    }
    return out;
}

// What protects an archive whose entries' data alone is encrypted.
constexpr const char* DATA_SEALED_TEXT =
    "dane zaszyfrowane - hasło nieobsługiwane przez systemowy libarchive";

std::string password_text(ArchiveFormat format) {
    return fmt::format("{}; z hasłem nie jest obsługiwany przez systemowy libarchive",
                       format_label(format));
}

// "{label}: {entry}", or the label alone.
std::string where(std::string_view label, std::string_view entry) {
    return entry.empty() ? std::string(label) : fmt::format("{}: {}", label, entry);
}

// The files a check of the data being read covers besides the file being
// read (a CAB's data block may hold several): the first and the last of
// them in the order their data lies.
struct CheckedWith {
    std::string first;
    std::string last;
};

// The child stopped by its system-call filter: a limit of ours ended it,
// whatever in the archive led it there. The call is named when known.
CoreError refused_error(std::string_view label, long call) {
    const std::string named =
        call < 0 ? std::string() : fmt::format(" ({})", platform::system_call_name(call));
    return CoreError::limit(
        fmt::format("{}: systemowy czytnik archiwów próbował niedozwolonego wywołania "
                    "systemowego{} - przerwano",
                    label, named));
}

// A remark as the error it is; `entry` names the file whose data was being
// read when the remark names none, `with` the files a check of that data
// covers along with it.
CoreError error_of(const Remark& r, ArchiveFormat format, std::string_view label,
                   std::string_view entry, const CheckedWith* with = nullptr) {
    // The entry as the archive names it, where the remark names that one.
    const bool same = !entry.empty() && nfc_text(r.name) == nfc_text(entry);
    const std::string at = where(label, r.name.empty() || same ? entry : std::string_view(r.name));
    switch (r.said) {
        case Said::password: return CoreError::unsupported(password_text(format));
        case Said::unrecognized: return CoreError::unsupported("nierozpoznany format pliku");
        case Said::memory:
            return CoreError::limit(
                fmt::format("{}: systemowy libarchive przekroczył limit pamięci ({} GiB)", label,
                            TAR_MEMORY_GIB));
        case Said::unsupported:
            return CoreError::unsupported(
                fmt::format("{}: zapis nieobsługiwany przez systemowy libarchive", at));
        // Not damage: the name is in a character set libarchive cannot
        // convert, and it reads nothing past it.
        case Said::charset:
            return CoreError::unsupported(fmt::format(
                "{}: nazwa w kodowaniu {} nie jest obsługiwana przez systemowy libarchive", at,
                r.charset.empty() ? std::string("?") : r.charset));
        case Said::untyped:
            return CoreError::corrupted(
                fmt::format("{}: pozycja bez rodzaju pliku - nie da się jej odczytać", at));
        case Said::nameless:
            return CoreError::corrupted(fmt::format("{}: plik bez nazwy w archiwum", label));
        case Said::longer:
            return CoreError::corrupted(fmt::format("{}: dane dluzsze niz deklaruje archiwum", at));
        case Said::shorter:
            return CoreError::corrupted(fmt::format("{}: plik krotszy niz deklaruje archiwum", at));
        case Said::refused: return refused_error(label, r.call);
        case Said::unfiltered:
            return CoreError::io_condition(fmt::format(
                "{}: systemowy czytnik archiwów nie odczytał archiwum - nie można ograniczyć jego "
                "wywołań systemowych",
                label));
        default: break;
    }
    if (r.header) {
        if (r.checksum)
            return CoreError::corrupted(
                fmt::format("{}: suma kontrolna nagłówka się nie zgadza", at));
        if (r.truncated) return CoreError::corrupted(fmt::format("{}: nagłówek się urywa", at));
        return CoreError::corrupted(fmt::format("{}: nagłówek pozycji jest uszkodzony", at));
    }
    // A failed check is that of every file it covers: none of them is
    // taken for sound.
    if (r.checksum && with && (r.name.empty() || same))
        return CoreError::corrupted(
            fmt::format("{}: suma kontrolna się nie zgadza w bloku z pozycjami od {} do {}", label,
                        with->first, with->last));
    if (r.checksum)
        return CoreError::corrupted(fmt::format("{}: suma kontrolna się nie zgadza", at));
    if (r.truncated) return CoreError::corrupted(fmt::format("{}: dane się urywają", at));
    return CoreError::corrupted(fmt::format("{}: dane są uszkodzone", at));
}

// A call its filter refused decides: whatever else the child said, our
// confinement ended it. Otherwise the first remark that tells of a failure
// decides (a socket the child left out is none).
const Remark* deciding(const std::vector<Remark>& remarks) {
    for (const Remark& r : remarks)
        if (r.said == Said::refused) return &r;
    for (const Remark& r : remarks)
        if (r.said != Said::special) return &r;
    return nullptr;
}

CoreError error_of_remarks(const std::vector<Remark>& remarks, ArchiveFormat format,
                           std::string_view label, std::string_view entry,
                           const CheckedWith* with = nullptr) {
    if (const Remark* r = deciding(remarks)) return error_of(*r, format, label, entry, with);
    return CoreError::corrupted(fmt::format("{}: błąd odczytu", where(label, entry)));
}

}  // namespace

CoreError reader_error(std::string_view err, ArchiveFormat format, std::string_view label,
                       std::string_view entry) {
    return error_of_remarks(remarks_of(err), format, label, entry);
}

platform::ChildProgram reader_child_program(ReaderInput input, std::string_view label,
                                            std::uint64_t length,
                                            std::span<const std::uint32_t> code_pages) {
    platform::ChildProgram p;
    // The running program itself, whatever its file was renamed to.
    p.program = "/proc/self/exe";
    p.args = reader_arguments(input, code_pages);
    // Names as UTF-8, and nothing to find another program by.
    p.environment = {"LC_ALL=C.UTF-8", "PATH="};
    p.address_space_limit = TAR_MEMORY;
    p.unprivileged = true;
    // A second barrier behind the one reader it enables: whatever the
    // archive holds, it can open no file of the user's or the system's.
    p.confine = true;
    p.cpu_seconds = tar_cpu_seconds(length);
    p.cpu_text =
        fmt::format("{}: systemowy libarchive przekroczył limit czasu procesora ({} s) - przerwano",
                    label, p.cpu_seconds);
    p.stall_limit = TAR_STALL;
    p.stall_text = fmt::format("{}: systemowy libarchive nie podaje danych od {} s - przerwano",
                               label, TAR_STALL.count());
    return p;
}

namespace {

// ---------------------------------------------------------------------------

// Said once by every command that runs the child where the system offers
// no confinement of its view of the files: in a listing's notes, and among
// the warnings of a test or an unpacking.
std::string unconfined_text(std::string_view label) {
    return fmt::format(
        "{}: systemowy czytnik archiwów działa bez ograniczenia dostępu do plików - ten system "
        "nie pozwala go ograniczyć",
        label);
}

// The open archive as the header walk reads it.
class HandleSource final : public ByteSource {
public:
    explicit HandleSource(platform::FileHandle& file) : file_(file) {}
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        return file_.pread_some(buf.data(), buf.size(), offset);
    }

private:
    platform::FileHandle& file_;
};

// The entries a failure of the child may have been met in, as the pairing
// names them: the one coming next, and the one being read (with the files
// the check that failed `came` bytes into its data covers besides it, where
// one check may cover several files).
struct FailedAt {
    std::string between;
    std::string within;
    std::function<std::optional<CheckedWith>(std::optional<std::uint64_t> came)> with;
};

// One run of the child (core/formats/system/reader_worker.h) over the archive: our
// own program started again, reading with the one libarchive reader of the
// format our walk found and no filter. It reads the archive from its
// standard input, a pipe we fill from the file opened here (so it needs no
// rights of its own to the file, no name of it can be taken for an option,
// and it can seek nowhere: no reader that looks at a file's end can take an
// archive stored inside this one for it), writes the converted stream to
// its standard output and nothing anywhere else, and runs as "nobody" when
// we are the administrator: no device node, pipe or owner can come of it.
// Before it starts, our own walk of the headers (RAR, CAB, LZH, cpio) or of
// an image's directory tree takes the facts the stream is held against; an
// archive of which our walk finds nothing is never handed to the child.
class TarRun {
public:
    // The archive opened and its headers walked; the child not yet started.
    static Result<TarRun> examine(const fs::path& path, ArchiveFormat format,
                                  std::uint64_t max_entries) {
        TarRun run;
        run.archive_ = std::make_unique<platform::FileHandle>();
        VARLO_TRY(*run.archive_, in_file(platform::open_read(path), path));
        run.format_ = format;
        run.head_ = head_of(*run.archive_);
        run.label_ = label_of(format, run.head_);
        VARLO_TRY(const platform::FileMeta meta,
                  in_file(platform::query_metadata(*run.archive_), path));
        run.length_ = meta.size;
        HandleSource source(*run.archive_);
        if (format == ArchiveFormat::iso) {
            VARLO_CHECK(in_file(iso::whole_volume(source, run.length_), path));
            VARLO_TRY(run.facts_, in_file(iso::read_facts(source, run.length_, max_entries), path));
        } else {
            VARLO_TRY(run.facts_,
                      in_file(facts::read_header_facts(source, run.length_, max_entries), path));
        }
        VARLO_CHECK(run.walked(path));
        return run;
    }

    // The child started on the archive examined.
    Status launch(const CancelFlag* cancel) {
        // Data behind a password is refused before anything is read of it.
        if (sealed()) return CoreError::unsupported(password_text(format_));
        const std::optional<ReaderInput> input = input_of(facts_->format, head_);
        if (!input) return CoreError::unsupported("nierozpoznany format pliku");
        stream_ = stream_of(*input);
        platform::ChildProgram p =
            reader_child_program(*input, label_, length_, facts_->code_pages);
        if (const seam::ReaderStandIn* stand_in = seam::reader_stand_in.load()) {
            p.program = stand_in->program;
            p.args = stand_in->args;
        }
        p.feed = feed();
        std::function<Status()> watch = [cancel]() -> Status {
            if (cancel && is_cancelled(*cancel)) return CoreError::cancelled();
            return {};
        };
        VARLO_TRY(child_, platform::ChildStream::start(p, std::move(watch)));
        return {};
    }

    // Whether the child runs with its view of the files confined.
    bool confined() const { return child_.confined(); }

    // Some entry's data, or every header past the main one, needs a password.
    bool sealed() const { return facts_ && (facts_->headers_encrypted || facts_->data_encrypted); }

    StreamFormat stream_format() const { return stream_; }
    // What the stream's entries are taken for beyond its own form: an
    // image's as the ISO walk says; a cpio keeps one copy of a file's data
    // for all its names, and the files' Unix modes; a RAR keeps the modes of
    // files made on Unix (and libarchive gives those made on Windows the
    // bits new files get).
    StreamRules rules() const {
        if (format_ == ArchiveFormat::iso) return iso::stream_rules();
        StreamRules rules;
        const bool cpio = facts_ && facts_->format == facts::Format::cpio;
        rules.hard_links_are_files = cpio;
        rules.modes = cpio || format_ == ArchiveFormat::rar;
        return rules;
    }
    ArchiveFormat format() const { return format_; }
    const std::string& label() const { return label_; }
    std::uint64_t length() const { return length_; }
    const std::optional<facts::HeaderFacts>& facts() const { return facts_; }
    platform::FileHandle& archive() { return *archive_; }

    // Our walk found the format detection saw: the child is given only what
    // the walk knows. A file that detection took for one of these formats
    // by its name alone (an LZH, a cpio, ...) is none of them as far as
    // anyone can tell.
    Status walked(const fs::path& path) const {
        const auto found = [&](std::initializer_list<facts::Format> formats) {
            return facts_ &&
                   std::find(formats.begin(), formats.end(), facts_->format) != formats.end();
        };
        switch (format_) {
            case ArchiveFormat::iso:
                if (found({facts::Format::iso})) return {};
                VARLO_CHECK(iso::primary_found(head_));
                break;
            case ArchiveFormat::rar:
                if (found({facts::Format::rar4, facts::Format::rar5})) return {};
                break;
            case ArchiveFormat::cab:
                if (found({facts::Format::cab})) return {};
                break;
            case ArchiveFormat::lzh_cpio:
                if (found({facts::Format::lzh, facts::Format::cpio})) return {};
                break;
            default: break;
        }
        std::string named = utf8_lossy(path.extension().native());
        if (named.starts_with(".")) named.erase(0, 1);
        if (named.empty()) return CoreError::unsupported("nierozpoznany format pliku");
        for (char& c : named)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return CoreError::unsupported(fmt::format(
            "nierozpoznany format pliku: nazwa wskazuje na {}, ale zawartość pliku nie jest w "
            "tym formacie",
            named));
    }

    // What the child reads: the file as far as our walk looked at it, an
    // image's system area (which no reader of the volume looks at, and
    // where a reader of another format could find its own start) as zeros.
    std::function<Result<std::size_t>(std::span<std::uint8_t>)> feed() {
        const std::uint64_t blank = format_ == ArchiveFormat::iso ? iso::SYSTEM_AREA : 0;
        return [file = archive_.get(), length = length_, blank,
                at = std::uint64_t{0}](std::span<std::uint8_t> buf) mutable -> Result<std::size_t> {
            const std::uint64_t left = length - std::min(at, length);
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
            if (at < blank) {
                n = static_cast<std::size_t>(std::min<std::uint64_t>(n, blank - at));
                std::fill_n(buf.begin(), n, std::uint8_t{0});
            } else if (n > 0) {
                VARLO_TRY(n, file->pread_some(buf.data(), n, at));
            }
            at += n;
            return n;
        };
    }

    // Its standard output, for the walk (the run must outlive it).
    std::unique_ptr<ByteReader> output() { return std::make_unique<Output>(child_); }

    // Once the walk reached the stream's end: the child's failure, or its
    // remarks on the entries it could not carry (the run succeeded).
    // A failure that names no entry is met where `at` says.
    Result<std::vector<Remark>> end(const FailedAt& at) {
        VARLO_TRY(const platform::ChildEnd end, child_.finish());
        std::vector<Remark> remarks = remarks_of_end(end);
        const bool password = std::any_of(remarks.begin(), remarks.end(),
                                          [](const Remark& r) { return r.said == Said::password; });
        // An entry it passed over for want of a password fails the run as a
        // failure would.
        if (end.exit_code != 0 || password) return told(remarks, at);
        return remarks;
    }

    // An image the ISO walk can read as it has it, which the child's one
    // reader would not take at all (it ended saying so): read from its
    // plain extents (ExtractionDelivery::carry) rather than refused.
    bool read_as_walked() {
        if (!facts_ || !iso::readable_as_walked(*facts_)) return false;
        const auto end = child_.finish();
        if (!end || end->exit_code == 0) return false;
        const std::vector<Remark> remarks = remarks_of(end->err);
        const Remark* r = deciding(remarks);
        return r && r->said == Said::unrecognized;
    }

    // The child's remark that decided the failure told last, if any.
    const std::optional<Remark>& told_remark() const { return told_; }

    // Ends a run whose stream is no longer wanted.
    void stop() {
        child_.close_output();
        (void)child_.finish();
    }

    // The run's error when the walk failed. A limit or cancellation of ours
    // stands (the child is stopped); otherwise, when the child failed by itself,
    // its own account tells why the stream broke off, after the name of the
    // entry it was reading when that is known.
    CoreError failure(CoreError ours, const FailedAt& at) {
        if (ours.kind() == ErrorKind::cancelled || ours.kind() == ErrorKind::limit) return ours;
        child_.close_output();
        auto end = child_.finish();
        // A limit of ours that ended the child is why the stream broke off.
        if (!end && end.error().kind() == ErrorKind::limit) return std::move(end).error();
        if (end && end->exit_code != 0 && !end->pipe_closed) {
            return told(remarks_of_end(*end), at);
        }
        return ours;
    }

private:
    // What the child said, and a refused call it could not tell of (its
    // filter's signal ended it while it was telling of another) after it.
    static std::vector<Remark> remarks_of_end(const platform::ChildEnd& end) {
        std::vector<Remark> remarks = remarks_of(end.err);
        if (end.refused_call) {
            Remark refused;
            refused.said = Said::refused;
            remarks.push_back(std::move(refused));
        }
        return remarks;
    }

    // The failure the remarks tell, met where `at` says: between entries for
    // one met reading a header, else in the entry being read.
    CoreError told(const std::vector<Remark>& remarks, const FailedAt& at) {
        const Remark* r = deciding(remarks);
        told_.reset();
        if (r) told_ = *r;
        if ((r && (r->header || r->said == Said::unrecognized)) || at.within.empty())
            return error_of_remarks(remarks, format_, label_, at.between);
        std::optional<CheckedWith> with;
        if (r && r->checksum && at.with) with = at.with(r->came);
        return error_of_remarks(remarks, format_, label_, at.within, with ? &*with : nullptr);
    }

    class Output final : public ByteReader {
    public:
        explicit Output(platform::ChildStream& child) : child_(child) {}
        Result<std::size_t> read(std::span<std::uint8_t> buf) override { return child_.read(buf); }

    private:
        platform::ChildStream& child_;
    };

    // Held apart so that the child's standard input stays where it is.
    std::unique_ptr<platform::FileHandle> archive_;
    ArchiveFormat format_ = ArchiveFormat::lzh_cpio;
    std::vector<std::uint8_t> head_;
    std::string label_;
    std::uint64_t length_ = 0;
    std::optional<facts::HeaderFacts> facts_;
    StreamFormat stream_ = StreamFormat::tar;
    platform::ChildStream child_;
    std::optional<Remark> told_;  // what decided the failure told last
};

// ---------------------------------------------------------------------------
// The stream held against the facts: each entry the child brings is paired
// with the entry of our header walk it comes from, by its name, its kind and
// (for a file) its size, so that the child can bring nothing that is not the
// archive's own; a claim the archive cannot hold ends the run before its
// data is read, a file's data is checked against the CRC its header
// carries, and an entry the child left out is never passed over: it is
// carried (a folder, a link, a file whose stored data we read ourselves) or
// the run fails naming it. A listing shows what it knows instead.

// A name as the converter delivers it: its stream's names end at a NUL.
std::string_view as_delivered(std::string_view name) {
    return name.substr(0, name.find('\0'));
}

// The facts' entries by the name the converter gives them: for each name,
// its entries in the walk's order, taken one after another. A few bytes an
// entry (an open-addressed table of positions and a chain through the
// entries of one name), whatever the names hold; an entry's path that the
// facts make from its folders' names is made only while it is looked at.
class NameIndex {
public:
    explicit NameIndex(const facts::HeaderFacts* facts) : facts_(facts) {
        const std::size_t entries = facts ? facts->entries.size() : 0;
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(entries, LAST));
        std::size_t slots = 16;
        while (slots < 2 * static_cast<std::size_t>(count)) slots *= 2;
        slots_.assign(slots, EMPTY);
        next_.assign(count, LAST);
        for (std::uint32_t i = count; i-- > 0;) {
            // Filled from the end, each chain's head is its first entry.
            std::uint32_t& slot = slots_[find(as_delivered(facts_->path_of(i, made_)))];
            if (slot != EMPTY) next_[i] = slot & ~GONE;
            slot = i;
        }
    }

    // The first entry of `name` not yet taken that lies at `from` or later,
    // taking it and every one before it; none when there is none.
    std::optional<std::size_t> take(std::string_view name, std::size_t from) {
        std::uint32_t& slot = slots_[find(name)];
        if (slot == EMPTY || (slot & GONE)) return std::nullopt;
        std::uint32_t at = slot;
        while (at != LAST && at < from) at = next_[at];
        if (at == LAST) {
            slot |= GONE;
            return std::nullopt;
        }
        // The name stays in its slot for the lookups that pass it.
        slot = next_[at] == LAST ? (at | GONE) : next_[at];
        return at;
    }

private:
    static constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;
    static constexpr std::uint32_t GONE = 0x80000000u;  // every entry of the name taken
    static constexpr std::uint32_t LAST = 0x7FFFFFFFu;  // the end of a chain; the most entries

    // The slot of `name`: its own, or the empty one where it would go.
    std::size_t find(std::string_view name) const {
        const std::size_t mask = slots_.size() - 1;
        const std::size_t hash = std::hash<std::string_view>()(name);
        // `name` may be held in `made_`: the entries' paths are made apart.
        std::string made;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const std::uint32_t slot = slots_[at];
            if (slot == EMPTY || as_delivered(facts_->path_of(slot & ~GONE, made)) == name)
                return at;
        }
    }

    const facts::HeaderFacts* facts_;
    std::string made_;  // the path of the entry being filed in
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint32_t> next_;  // the next entry of the same name
};

class Delivery : public StreamEntryCheck {
public:
    // The run broke off before or in a file whose data goes on in another
    // volume, which the child may fail on rather than pass on: that file, as
    // the error that names it. The last entry paired counts, as the stream
    // may have broken off in its data.
    std::optional<CoreError> split_ahead() const {
        for (std::size_t i = next_ > 0 ? next_ - 1 : 0; i < facts().size(); ++i)
            if (facts()[i].split) return split_error(shown_at(i));
        return std::nullopt;
    }

    // The error of a run the child failed in an archive the walk found cut
    // short: the cut explains the failure better than the child can. (How
    // far the stream came does not tell how far libarchive read ahead.)
    std::optional<CoreError> cut_reached() const {
        if (!cut_at()) return std::nullopt;
        return cut_error();
    }

    // The entry a failure between entries is met in: the one whose header
    // failed its check, else the one the walk says comes next.
    std::string upcoming() const {
        if (!ordered_) return "";
        if (!facts().empty() && facts().back().damaged && next_ < facts().size())
            return shown_at(facts().size() - 1);
        return next_ < facts().size() ? shown_at(next_) : "";
    }

    // The entries a failure may be met in: the one coming next, and the one
    // being read (`reading`, as the stream names it), else the one paired
    // last, as the archive names them.
    FailedAt failed_in(const std::string& reading = {}) const {
        FailedAt at{upcoming(), current_ ? shown_at(*current_) : reading, {}};
        if (current_)
            at.with = [this, index = *current_](std::optional<std::uint64_t> came) {
                std::optional<CheckedWith> with;
                const std::optional<FailedBlock> block = failed_block(index, came);
                if (block && block->first != block->last)
                    with = CheckedWith{shown_at(block->first), shown_at(block->last)};
                return with;
            };
        return at;
    }

    // The archive's own name of the entry last shown, where the stream
    // names it otherwise.
    std::optional<std::string> own_name() const override {
        const std::string* shown = current_ ? shown_name(*current_) : nullptr;
        if (!shown) return std::nullopt;
        return *shown;
    }

    // Whether the stream brought no entry at all so far.
    bool untouched() const {
        return next_ == 0 && std::none_of(taken_.begin(), taken_.end(), [](bool t) { return t; });
    }

    // An error of our own checks, which stands whatever the child did.
    std::optional<CoreError> raised() const {
        if (!raised_) return std::nullopt;
        return raised_->clone();
    }

    // The child's failure, unless our walk met a damaged header: the child reads
    // on past it as best it can (or fails saying nothing of which entry),
    // and the damage is what went wrong. A limit or cancellation stands.
    CoreError before(CoreError theirs) const {
        if (theirs.kind() == ErrorKind::cancelled || theirs.kind() == ErrorKind::limit)
            return theirs;
        if (facts().empty() || !facts().back().damaged) return theirs;
        return damaged_header(facts().size() - 1);
    }

protected:
    explicit Delivery(TarRun& run)
        : run_(run),
          by_name_(run.facts() ? &*run.facts() : nullptr),
          // The child brings an image's files in the order their data lies.
          ordered_(!run.facts() || run.facts()->format != facts::Format::iso) {
        if (!ordered_) taken_.assign(facts().size(), false);
    }

    // The stream's entry paired with the facts' one it comes from (none
    // when no entry of the facts is its), after the entries left out
    // before it; an error when that entry's header is damaged.
    Result<const facts::Entry*> meet(const StreamEntry& e) {
        current_.reset();
        apart_ = false;
        VARLO_TRY(current_, pair(e));
        const facts::Entry* f = current_ ? &facts()[*current_] : nullptr;
        // Nothing of an entry whose header is damaged is taken, nor listed.
        if (f && f->damaged) return raise(damaged_header(*current_)).error();
        return f;
    }

    // The facts' entry of the stream's current entry, if any.
    const facts::Entry* current() const { return current_ ? &facts()[*current_] : nullptr; }

    bool leaves_entry() const override { return apart_; }

    // The facts' entry `index`, which the stream never brought, its header
    // sound.
    virtual Status left_out_one(std::size_t index) = 0;

    // The facts' entry `index` as the archive shows its name.
    std::string name_at(std::size_t index) const {
        const std::string* shown = shown_name(index);
        return shown ? *shown : run_.facts()->path_of(index);
    }

    // The name the archive shows for the facts' entry `index` where the
    // stream names it otherwise (none: the two agree).
    const std::string* shown_name(std::size_t index) const {
        if (!run_.facts()) return nullptr;
        const auto& shown = run_.facts()->shown_names;
        const auto it = shown.find(index);
        return it == shown.end() ? nullptr : &it->second;
    }

    // How an error names the facts' entry `index`: by its name, or by its
    // place among the entries when the name is empty or only white space.
    std::string shown_at(std::size_t index) const {
        const std::string& name = name_at(index);
        if (name.find_first_not_of(" \t\n\r\v\f") != std::string::npos) return name;
        return fmt::format("pozycja nr {}", index + 1);
    }

    // Where the paired entry stands among the facts' entries.
    std::optional<std::size_t> current_index() const { return current_; }

    // A block of data whose check failed (a CAB's data block): where it
    // lies in the run of the checked blocks' data, and the first and the
    // last file whose data it holds, by their places, in the order of their
    // data.
    struct FailedBlock {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::size_t first = 0;
        std::size_t last = 0;
    };

    // The block whose check failed as the reader gave the data of the facts'
    // entry `index`, `came` bytes into it: the reader checks a stored block
    // once it gave the last of its data, a compressed one before it gives
    // any. Where that is not known, the blocks that hold the entry's data,
    // taken as one. None where no checked block holds it.
    std::optional<FailedBlock> failed_block(std::size_t index,
                                            std::optional<std::uint64_t> came) const {
        if (!run_.facts()) return std::nullopt;
        const facts::HeaderFacts& f = *run_.facts();
        const auto found = f.block_data_starts.find(index);
        if (found == f.block_data_starts.end()) return std::nullopt;
        const std::uint64_t start = found->second;
        const std::uint64_t end = start + facts()[index].size;
        const std::vector<facts::CheckedBlock>& blocks = f.checked_blocks;
        const auto ends_before = [](const facts::CheckedBlock& b, std::uint64_t at) {
            return b.end < at;
        };
        // From the first block that ends past the entry's start to the first
        // that ends at or past its end.
        const auto after_start =
            std::lower_bound(blocks.begin(), blocks.end(), start + 1, ends_before);
        auto from = static_cast<std::size_t>(after_start - blocks.begin());
        auto to = static_cast<std::size_t>(
            std::lower_bound(after_start, blocks.end(), end, ends_before) - blocks.begin());
        if (from >= blocks.size()) return std::nullopt;
        to = std::min(to, blocks.size() - 1);
        if (came && *came <= end - start) {
            const std::uint64_t at = start + *came;
            // The block that ends there, given whole before its check; else
            // the one that starts or goes on there.
            std::size_t b = from;
            while (b < to && blocks[b].end < at) ++b;
            if (b < to && blocks[b].end == at && blocks[b].checked_first) ++b;
            from = to = b;
        }
        FailedBlock block;
        block.start = from == 0 ? 0 : blocks[from - 1].end;
        block.end = blocks[to].end;
        std::optional<std::uint64_t> first_at, last_at;
        for (const auto& [file, file_start] : f.block_data_starts) {
            const std::uint64_t size = facts()[file].size;
            if (size == 0 || file_start >= block.end || file_start + size <= block.start) continue;
            if (!first_at || file_start < *first_at) {
                first_at = file_start;
                block.first = file;
            }
            if (!last_at || file_start > *last_at) {
                last_at = file_start;
                block.last = file;
            }
        }
        return block;
    }

    // Whether the child's remark is on a file whose data ended early, the
    // stream holding the rest as zeros, where the file's own record of its
    // blocks says that rest is empty blocks: the file is whole. So is a
    // file of one empty block shorter than a block, which the reader gives
    // as a whole block of zeros (more than it declares).
    bool ends_in_empty_blocks(const Remark& r) const {
        if (!run_.facts()) return false;
        const std::string name = nfc_text(r.name);
        for (const auto& [index, zeros] : run_.facts()->zero_tails) {
            const bool whole = r.said == Said::shorter ? r.came && *r.came >= zeros
                                                       : r.said == Said::longer && zeros == 0;
            if (whole && as_delivered(run_.facts()->path_of(index)) == name) return true;
        }
        return false;
    }

    // Whether the child's remark says the stream gave a file other data
    // than its own, which only the remark tells: an end made up (which its
    // own blocks do not make whole), or an image's file that came longer
    // than it declares (cut to its size in the stream).
    bool misread(const Remark& r) const {
        return r.came || (run_.format() == ArchiveFormat::iso && r.said == Said::longer);
    }

    // Whether the child's remark is on an entry it left out, which the facts
    // name where there are facts.
    bool facts_name(const Remark& r) const {
        const bool left_out =
            r.said == Said::special || r.said == Said::untyped || r.said == Said::nameless;
        return left_out && run_.facts();
    }

    // Where the walk found the archive cut short: at the last entry when its
    // data breaks off, else past the last entry (in a header after it).
    // (A CAB's entries say nothing of where their data lies: the child's own
    // failure tells where it breaks off.)
    std::optional<std::size_t> cut_at() const {
        if (!run_.facts() || !run_.facts()->truncated) return std::nullopt;
        if (run_.facts()->format == facts::Format::cab) return std::nullopt;
        if (!facts().empty() && facts().back().data_cut(run_.length())) return facts().size() - 1;
        return facts().size();
    }

    CoreError cut_error() const {
        const std::size_t at = *cut_at();
        if (at < facts().size()) return CoreError::corrupted(shorter_text(shown_at(at)));
        if (facts().empty())
            return CoreError::corrupted(
                fmt::format("{}: archiwum urywa się w nagłówku pierwszej pozycji", run_.label()));
        return CoreError::corrupted(fmt::format("{}: archiwum urywa się po pozycji {}",
                                                run_.label(), shown_at(facts().size() - 1)));
    }

    const facts::Entries& facts() const {
        static const facts::Entries none;
        return run_.facts() ? run_.facts()->entries : none;
    }

    // The facts' entry the stream's entry comes from: the first one not
    // yet paired that has the name the converter gives it (its name cut at
    // a NUL; both compared in the composed normal form), then the same
    // kind and, for a file, the same size. In an archive the converter
    // reads in its order, that entry lies after the last one paired, and
    // those between were left out: they are handled first. An entry that is
    // none of the archive's fails the run: the stream is not the archive's.
    // A folder without a name (the root of an image) names nothing and
    // pairs with nothing.
    Result<std::optional<std::size_t>> pair(const StreamEntry& e) {
        const std::optional<std::size_t> found =
            by_name_.take(nfc_text(e.name), ordered_ ? next_ : 0);
        if (!found) {
            if (e.kind == StreamEntry::Kind::dir && e.name.empty())
                return std::optional<std::size_t>();
            // Entries the walk could not reach: what stopped it is why.
            if (run_.facts() && !run_.facts()->complete) {
                if (!facts().empty() && facts().back().damaged)
                    return raise(damaged_header(facts().size() - 1)).error();
                if (cut_at()) return raise(cut_error()).error();
            }
            return raise(CoreError::corrupted(fmt::format(
                             "{}: {}: systemowy libarchive podał pozycję, której nie ma w "
                             "nagłówkach",
                             run_.label(), e.name)))
                .error();
        }
        const facts::Entry& f = facts()[*found];
        // An entry of no file type never comes as anything the archive holds.
        if (f.untyped) return raise(untyped_error(shown_at(*found))).error();
        // Records of an image on one extent are names of one file only
        // where their sizes agree too: a name the reader gives as sharing
        // data of another size is left for its own record to bring (its
        // data read from the image with what the stream never brought).
        if (!ordered_ && e.kind == StreamEntry::Kind::file && e.shares_data &&
            f.kind == facts::Kind::file && f.size_known && !f.split && e.size != f.size) {
            apart_ = true;
            return std::optional<std::size_t>();
        }
        if (!same_kind(e, f) || !same_size(e, f))
            return raise(CoreError::corrupted(
                             fmt::format("{}: {}: systemowy libarchive podał inną pozycję niż "
                                         "nagłówek",
                                         run_.label(), shown_at(*found))))
                .error();
        if (e.kind == StreamEntry::Kind::file && !e.shares_data) last_data_size_ = e.size;
        if (ordered_) {
            VARLO_CHECK(left_out(*found));
            next_ = *found + 1;
        } else {
            taken_[*found] = true;
        }
        return found;
    }

    // A delivered file pairs with a file of the walk alone, a folder with
    // a folder, a special file with one, and the reverse; a link with a
    // link, or (where a hard link is a file of its own, its data with
    // another name of it) with a file.
    bool same_kind(const StreamEntry& e, const facts::Entry& f) const {
        switch (e.kind) {
            case StreamEntry::Kind::file: return f.kind == facts::Kind::file;
            case StreamEntry::Kind::dir: return f.kind == facts::Kind::dir;
            case StreamEntry::Kind::special: return f.kind == facts::Kind::special;
            case StreamEntry::Kind::link:
                return f.kind == facts::Kind::link ||
                       (f.kind == facts::Kind::file && run_.rules().hard_links_are_files);
        }
        return false;
    }

    // A file's size is compared wherever the header tells it: the size the
    // stream declares, or for a name whose data another name of it brings,
    // that data's size (or its own, where its data is yet to come), unless
    // its header leaves the data to that other name.
    bool same_size(const StreamEntry& e, const facts::Entry& f) const {
        if (e.kind != StreamEntry::Kind::file || !f.size_known || f.split) return true;
        if (e.shares_data)
            return f.size == e.size || f.size == last_data_size_ || f.data_with_another_name;
        return f.size == e.size;
    }

    // The entries from `next_` up to `end` that the stream never brought
    // (in an image: at its end, every one it never brought).
    Status left_out(std::size_t end) {
        if (!ordered_) {
            if (end < facts().size()) return {};
            for (std::size_t i = 0; i < facts().size(); ++i) {
                if (taken_[i]) continue;
                taken_[i] = true;
                VARLO_CHECK(left_out_one(i));
            }
            return {};
        }
        for (; next_ < end; ++next_) {
            if (facts()[next_].damaged) return raise(damaged_header(next_)).error();
            VARLO_CHECK(left_out_one(next_));
        }
        return {};
    }

    // Every entry neither paired nor left out so far, by its place, marked
    // as handled.
    template <class Fn>
    void each_remaining(Fn fn) {
        for (std::size_t i = ordered_ ? next_ : 0; i < facts().size(); ++i) {
            if (!ordered_ && taken_[i]) continue;
            if (!ordered_) taken_[i] = true;
            fn(i);
        }
        if (ordered_) next_ = facts().size();
    }

    std::string shorter_text(std::string_view name) const {
        return fmt::format("{}: {}: plik krotszy niz deklaruje archiwum", run_.label(), name);
    }
    // A file of the facts' entry `index` whose own record of its blocks
    // gives zeros in place of data the archive holds for it
    // (facts::Entry::skips_data).
    CoreError skipped_error(std::size_t index) const {
        return iso::skipped_data_error(run_.label(), shown_at(index));
    }
    // What is wrong with the data of the facts' entry `index`, a file a
    // listing reads no further (claims_beyond_data, data_cut, skips_data).
    std::string damage_text(std::size_t index) const {
        if (facts()[index].skips_data) return skipped_error(index).detail_text();
        return shorter_text(shown_at(index));
    }
    // A file whose data goes on in another volume: the child reads the one
    // volume it is given, so such a file is never whole.
    CoreError split_error(std::string_view name) const {
        return CoreError::unsupported(
            fmt::format("plik {} dzielony między woluminy ({})", run_.label(), name));
    }
    // The facts' entry `index` when its data is in a method the child's
    // reader cannot unpack (it would only fail in it, as if the data broke
    // off): what it is, naming the method.
    std::optional<CoreError> unsupported_method(std::size_t index) const {
        if (!run_.facts()) return std::nullopt;
        const auto& methods = run_.facts()->unsupported_methods;
        const auto it = methods.find(index);
        if (it == methods.end()) return std::nullopt;
        return CoreError::unsupported(
            fmt::format("{}: {}: metoda kompresji {} nie jest obsługiwana", run_.label(),
                        shown_at(index), it->second));
    }
    // The facts' entry `index`, named, or by its place when its name could
    // not be read or is blank.
    CoreError damaged_header(std::size_t index) const {
        return CoreError::corrupted(
            fmt::format("{}: {}: nagłówek pozycji jest uszkodzony", run_.label(), shown_at(index)));
    }
    CoreError untyped_error(const std::string& name) const {
        Remark r;
        r.said = Said::untyped;
        r.name = name;
        return error_of(r, run_.format(), run_.label(), {});
    }

    Result<bool> raise(CoreError e) {
        raised_.emplace(e.clone());
        return e;
    }

    TarRun& run_;
    std::size_t next_ = 0;  // the first facts' entry not yet paired

private:
    NameIndex by_name_;
    bool ordered_;
    std::uint64_t last_data_size_ = 0;    // of the last file whose data the stream brought
    std::vector<bool> taken_;             // unordered: the entries paired or left out
    std::optional<std::size_t> current_;  // the facts' entry of the entry being read
    bool apart_ = false;                  // the current entry is left to its own record
    std::optional<CoreError> raised_;
};

// A listing into its record: rows of what the stream brings, and of what
// the facts tell where the stream does not.
class ListingDelivery final : public Delivery {
public:
    // It stops before an entry that would take the bytes it reads past
    // `budget` (none: no bound).
    ListingDelivery(TarRun& run, ForeignArchive& record, std::optional<std::uint64_t> budget)
        : Delivery(run), record_(record), budget_(budget) {}

    Result<bool> entry(const StreamEntry& e) override {
        VARLO_TRY(const facts::Entry* f, meet(e));
        if (f) note_unread(*current_index());
        if (e.kind != StreamEntry::Kind::file) return true;
        // What the entry claims is read through only while the archive can
        // hold it: a claim it cannot hold, or data past the archive's end, is
        // a file cut short, told after the rows as damage, as an extraction
        // fails on it. Nor is a file read whose own record of its blocks
        // skips data the archive holds for it. The rest of the listing is the
        // headers'.
        if (f && (f->claims_beyond_data() || f->data_cut(run_.length()) || f->skips_data)) {
            cut_short(damage_text(*current_index()));
            stopped_ = true;
            return false;
        }
        // Nor is data that goes on in another volume, or is in a method the
        // child cannot unpack, which it can only break off in.
        if (f && (f->split || unsupported_method(*current_index()))) {
            stopped_ = true;
            return false;
        }
        if (budget_) {
            listed_ = e.size > std::numeric_limits<std::uint64_t>::max() - listed_
                          ? std::numeric_limits<std::uint64_t>::max()
                          : listed_ + e.size;
            if (listed_ > *budget_)
                return stop_listing(fmt::format(
                    "{}: {}: rozmiar ponad limit stopnia kompresji - dalszych pozycji nie "
                    "odczytano",
                    run_.label(), f ? shown_at(*current_index()) : e.name));
        }
        return true;
    }

    // A listing passes no data through its check.
    void data(std::span<const std::uint8_t>) override {}
    Result<bool> end_file() override { return false; }

    // The child's remarks on a run that succeeded: a socket is a skipped
    // special file, anything else a note.
    Status remarks(const std::vector<Remark>& remarks) {
        for (const Remark& r : remarks) {
            if (facts_name(r) || ends_in_empty_blocks(r)) continue;
            // A file the stream gave other data than its own stands only so.
            if (misread(r)) return error_of(r, run_.format(), run_.label(), {});
            if (r.said == Said::special)
                record_.entries.push_back(special_listing_row(r.name, 0));
            else
                record_.notes.push_back(error_of(r, run_.format(), run_.label(), {}).detail_text());
        }
        return {};
    }

    // The stream ended: the entries it never brought, and where the archive
    // breaks off when it does.
    Status finish() {
        VARLO_CHECK(left_out(facts().size()));
        if (cut_at()) cut_short(cut_error().detail_text());
        return {};
    }

    // A listing that stopped early: the rest of what the headers tell, and
    // where the archive breaks off when it does.
    void list_rest() {
        each_remaining([this](std::size_t i) { list_row(i); });
        if (cut_at()) cut_short(cut_error().detail_text());
    }

    bool stopped() const { return stopped_; }

private:
    Status left_out_one(std::size_t index) override {
        if (facts()[index].untyped)
            record_.notes.push_back(untyped_error(shown_at(index)).detail_text());
        else
            list_row(index);
        return {};
    }

    // A listing names each file that cannot be tested or unpacked: one that
    // goes on in another volume, one in a method the child cannot unpack.
    void note_unread(std::size_t index) {
        if (facts()[index].split)
            record_.notes.push_back(split_error(shown_at(index)).detail_text());
        if (std::optional<CoreError> method = unsupported_method(index))
            record_.notes.push_back(method->detail_text());
    }

    // A row of what the headers tell; an entry whose header is damaged
    // gives none, and the listing tells it after the rows.
    void list_row(std::size_t index) {
        const facts::Entry& f = facts()[index];
        if (f.damaged) {
            cut_short(damaged_header(index).detail_text());
            return;
        }
        note_unread(index);
        if (f.kind == facts::Kind::file &&
            (f.claims_beyond_data() || f.data_cut(run_.length()) || f.skips_data))
            cut_short(damage_text(index));
        const std::string& name = name_at(index);
        if (f.kind == facts::Kind::link) {
            record_.entries.push_back(link_listing_row(name, f.modified));
        } else if (f.kind == facts::Kind::special) {
            record_.entries.push_back(special_listing_row(name, f.modified));
        } else {
            ListingRow row;
            row.path = name;
            row.modified = f.modified;
            if (f.kind == facts::Kind::dir) {
                row.kind = archive::EntryKind::dir;
                row.attributes = platform::FILE_ATTRIBUTE_DIRECTORY;
            } else {
                row.size = f.size;
                row.attributes = platform::FILE_ATTRIBUTE_ARCHIVE;
            }
            record_.entries.push_back(std::move(row));
        }
    }

    Result<bool> stop_listing(std::string note) {
        record_.notes.push_back(std::move(note));
        stopped_ = true;
        return false;
    }

    // The listing is of an archive with damage: the first told stands,
    // after the rows (listing_whole).
    void cut_short(std::string text) {
        if (record_.cut_short.empty()) record_.cut_short = std::move(text);
    }

    ForeignArchive& record_;
    std::optional<std::uint64_t> budget_;
    std::uint64_t listed_ = 0;
    bool stopped_ = false;
};

// An extraction into its target: what the stream brings, its data held to
// the checks its headers carry, and what it left out carried or refused.
class ExtractionDelivery final : public Delivery {
public:
    ExtractionDelivery(TarRun& run, ExtractTarget& target) : Delivery(run), target_(target) {}

    Result<bool> entry(const StreamEntry& e) override {
        current_name_ = e.name;
        crc32_ = 0;
        crc16_ = 0;
        sum32_ = 0;
        VARLO_TRY(const facts::Entry* f, meet(e));
        if (f) current_name_ = name_at(*current_index());
        if (e.kind != StreamEntry::Kind::file) {
            // The stream carries no data for it: what its header carries is
            // read from the archive here. (A file that the stream brings as a
            // link to another name of it has its data there: read again only
            // where a check of its own can confirm it.)
            const bool elsewhere =
                f && f->kind == facts::Kind::file && f->check == facts::Check::none;
            if (f && !elsewhere) VARLO_CHECK(check_data(*current_index()));
            return true;
        }
        if (e.name.empty()) return raise(nameless());
        if (f && f->split) return raise(split_error(shown_at(*current_index())));
        if (f && (f->claims_beyond_data() || f->data_cut(run_.length())))
            return raise(CoreError::corrupted(shorter_text(shown_at(*current_index()))));
        // Nor of one whose data the reader would give with zeros in place
        // of what the archive holds.
        if (f && f->skips_data) return raise(skipped_error(*current_index()));
        // Nothing of a file whose method the child cannot unpack is written.
        if (f)
            if (std::optional<CoreError> method = unsupported_method(*current_index()))
                return raise(std::move(*method));
        return true;
    }

    void data(std::span<const std::uint8_t> bytes) override {
        if (!current()) return;
        const facts::Entry& f = *current();
        if (f.check == facts::Check::crc32) crc32_ = crc32_update(crc32_, bytes);
        if (f.check == facts::Check::crc16) crc16_ = facts::crc16_update(crc16_, bytes);
        if (f.check == facts::Check::sum32) sum32_ = byte_sum(sum32_, bytes);
    }

    Result<bool> end_file() override {
        // Whatever the walk took the entry for (a RAR 4 header may say
        // folder while its mode and data say file), data that came is held
        // to the CRC its header carries.
        const facts::Entry* f = current();
        awaits_ = false;
        awaited_end_ = std::numeric_limits<std::uint64_t>::max();
        if (f) {
            switch (f->check) {
                case facts::Check::crc32:
                case facts::Check::crc16:
                case facts::Check::sum32: {
                    if (checked_value(f->check, crc32_, crc16_, sum32_) != f->crc)
                        return raise(checksum_error(*current_index()));
                    return true;
                }
                case facts::Check::reader: {
                    // The child's reader checks a CAB block as it reads on: a
                    // block may end after this file.
                    awaits_ = true;
                    const auto& starts = run_.facts()->block_data_starts;
                    if (const auto it = starts.find(*current_index()); it != starts.end())
                        awaited_end_ = it->second + f->size;
                    return true;
                }
                case facts::Check::none: break;
            }
            // An image's file the reader unpacks may end in zeros the
            // stream made up: it is whole once the child's remarks say the
            // file's own blocks are empty there.
            if (run_.format() == ArchiveFormat::iso && !f->stored) {
                awaits_ = true;
                return false;
            }
        }
        // Only a format whose files carry checks has files nobody checked.
        if (run_.facts() && run_.facts()->checks_files) {
            unconfirmed_.push_back(current_name_);
            awaits_ = true;
        }
        return false;
    }

    bool awaits_check() const override { return awaits_; }
    std::uint64_t awaited_end() const override { return awaited_end_; }

    // The run failed where the child told `told`: where that is the check of
    // a block that holds the data of the file being read, every file whose
    // data the block holds goes, and the files whose blocks passed before it
    // are confirmed. The rest wait as they were, unconfirmed.
    void stop_checks(const std::optional<Remark>& told) {
        const std::optional<std::size_t> index = current_index();
        if (!told || !told->checksum || told->header || !index) return;
        if (!told->name.empty() && nfc_text(told->name) != run_.facts()->path_of(*index)) return;
        if (const std::optional<FailedBlock> block = failed_block(*index, told->came))
            (void)target_.checks_stopped(block->start, true, block->end);
    }

    // The child's remarks on a run that succeeded: a socket is a skipped
    // special file, anything else fails the run.
    Status remarks(const std::vector<Remark>& remarks) {
        for (const Remark& r : remarks) {
            if (facts_name(r) || ends_in_empty_blocks(r)) continue;
            // A file the stream gave other data than its own: it goes, with
            // every file that waited for the run.
            if (misread(r)) (void)target_.checks_stopped(0, true);
            if (r.said != Said::special)
                return raise(error_of(r, run_.format(), run_.label(), {})).error();
            TargetEntry special;
            special.name = r.name;
            special.kind = TargetEntry::Kind::special;
            VARLO_CHECK(target_.add_link(special));
        }
        return {};
    }

    // The stream ended: the entries it never brought, then, for a format
    // whose data carries checks, a word on every file nobody checked.
    Status finish() {
        VARLO_CHECK(left_out(facts().size()));
        if (cut_at()) return raise(cut_error()).error();
        for (const std::string& name : unconfirmed_)
            target_.report().warnings.push_back(unchecked_note(run_.label(), name));
        return {};
    }

private:
    Status left_out_one(std::size_t index) override { return carry(index); }

    // The facts' entry `index`, which the stream left out, into the target
    // as what it is.
    Status carry(std::size_t index) {
        const facts::Entry& f = facts()[index];
        if (f.untyped) return raise(untyped_error(shown_at(index))).error();
        TargetEntry entry;
        entry.name = name_at(index);
        entry.modified = f.modified;
        if (f.kind == facts::Kind::dir) {
            VARLO_CHECK(check_data(index));
            entry.kind = TargetEntry::Kind::dir;
            return target_.add_dir(entry);
        }
        if (f.kind == facts::Kind::link || f.kind == facts::Kind::special) {
            VARLO_CHECK(check_data(index));
            entry.kind =
                f.kind == facts::Kind::link ? TargetEntry::Kind::link : TargetEntry::Kind::special;
            return target_.add_link(entry);
        }
        if (run_.facts()->path_of(index).empty()) return raise(nameless()).error();
        if (f.split) return raise(split_error(shown_at(index))).error();
        if (f.claims_beyond_data() || f.data_cut(run_.length()))
            return raise(CoreError::corrupted(shorter_text(shown_at(index)))).error();
        if (f.skips_data) return raise(skipped_error(index)).error();
        if (std::optional<CoreError> method = unsupported_method(index))
            return raise(std::move(*method)).error();
        // Stored data we read ourselves, checked as the child's would be.
        if (!stored_data(f)) return raise(unread(shown_at(index))).error();
        entry.size = f.size;
        entry.attributes = platform::FILE_ATTRIBUTE_ARCHIVE;
        VARLO_CHECK(target_.begin_file(entry));
        VARLO_TRY(const bool confirmed, read_data(index, true));
        VARLO_TRY(const std::string digest, target_.finish_file());
        (void)digest;
        if (confirmed)
            target_.count_verified();
        else if (run_.facts()->checks_files)
            unconfirmed_.push_back(entry.name);
        return {};
    }

    // The data the header of a folder, link or special file carries, which
    // the stream never brings: read through and held to the check its
    // header carries, else the run fails naming it. Nothing a header carries
    // goes unchecked (a link's target, which the stream brings as the link,
    // aside); nothing is written or claimed of it either, so nothing is
    // warned of it.
    Status check_data(std::size_t index) {
        const facts::Entry& f = facts()[index];
        if (f.packed == 0) return {};
        if (f.split) return raise(split_error(shown_at(index))).error();
        // A link's data is its target, kept as it is whatever the method.
        const bool link = f.kind == facts::Kind::link;
        const bool checked = f.check == facts::Check::crc32 || f.check == facts::Check::crc16 ||
                             f.check == facts::Check::sum32;
        const bool plain = link ? !f.encrypted && within_archive(f) : stored_data(f) && checked;
        if (!plain) return raise(unread(shown_at(index))).error();
        VARLO_TRY(const bool confirmed, read_data(index, false));
        (void)confirmed;
        return {};
    }

    bool within_archive(const facts::Entry& f) const {
        return f.data_offset <= run_.length() && run_.length() - f.data_offset >= f.packed;
    }
    // Data kept as it is, whole in this file: what we read without the child.
    bool stored_data(const facts::Entry& f) const {
        return f.stored && !f.encrypted && !f.split && f.size_known && f.size == f.packed &&
               within_archive(f);
    }

    // The packed bytes of the facts' entry `index` from the archive, into
    // the open file when `write`; true when a check its header carries
    // confirmed them, an error (the file abandoned) when it did not.
    Result<bool> read_data(std::size_t index, bool write) {
        const facts::Entry& f = facts()[index];
        std::vector<std::uint8_t> piece(
            static_cast<std::size_t>(std::min<std::uint64_t>(f.packed, CARRY_PIECE)));
        std::uint32_t crc32 = 0;
        std::uint16_t crc16 = 0;
        std::uint32_t sum32 = 0;
        for (std::uint64_t at = 0; at < f.packed;) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(f.packed - at, piece.size()));
            VARLO_TRY(const std::size_t got,
                      run_.archive().pread_some(piece.data(), n, f.data_offset + at));
            if (got == 0) return raise(CoreError::corrupted(shorter_text(shown_at(index))));
            const std::span<const std::uint8_t> bytes(piece.data(), got);
            crc32 = crc32_update(crc32, bytes);
            crc16 = facts::crc16_update(crc16, bytes);
            sum32 = byte_sum(sum32, bytes);
            if (write) VARLO_CHECK(target_.write(bytes));
            at += got;
        }
        if (f.check != facts::Check::crc32 && f.check != facts::Check::crc16 &&
            f.check != facts::Check::sum32)
            return false;
        if (checked_value(f.check, crc32, crc16, sum32) != f.crc) {
            if (write) target_.abandon_file();
            return raise(checksum_error(index));
        }
        return true;
    }

    CoreError unread(std::string_view name) const {
        return CoreError::corrupted(fmt::format(
            "{}: {}: systemowy libarchive nie odczytał tego pliku", run_.label(), name));
    }
    CoreError nameless() const {
        return CoreError::corrupted(fmt::format("{}: plik bez nazwy w archiwum", run_.label()));
    }
    static std::uint32_t byte_sum(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
        for (const std::uint8_t b : bytes) sum += b;
        return sum;
    }
    // What the data came to under the check its header names.
    static std::uint32_t checked_value(facts::Check check, std::uint32_t crc32, std::uint16_t crc16,
                                       std::uint32_t sum32) {
        switch (check) {
            case facts::Check::crc32: return crc32;
            case facts::Check::crc16: return crc16;
            default: return sum32;
        }
    }
    // A check that failed, naming the entry; by its place, after the
    // format's label, where its name is blank.
    CoreError checksum_error(std::size_t index) const {
        const std::string shown = shown_at(index);
        if (shown != name_at(index))
            return CoreError::corrupted(
                fmt::format("{}: {}: suma kontrolna sie nie zgadza", run_.label(), shown));
        return CoreError::corrupted(fmt::format("{}: suma kontrolna sie nie zgadza", shown));
    }

    ExtractTarget& target_;
    std::string current_name_;  // the name of the file being read
    std::uint32_t crc32_ = 0;
    std::uint16_t crc16_ = 0;
    std::uint32_t sum32_ = 0;
    std::vector<std::string> unconfirmed_;  // files of a checking format nobody checked
    bool awaits_ = false;                   // the file that ended last (awaits_check)
    std::uint64_t awaited_end_ = std::numeric_limits<std::uint64_t>::max();  // (awaited_end)
};

// The most bytes a listing reads through: what an extraction would let the
// archive unpack to.
std::optional<std::uint64_t> listing_budget(const ListLimits& limits, std::uint64_t length) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    if (limits.max_ratio == MAX) return std::nullopt;
    const std::uint64_t floor = std::max(limits.ratio_floor, ExtractLimits{}.ratio_floor);
    const std::uint64_t base = std::max<std::uint64_t>(length, 1);
    const std::uint64_t ratio = base > MAX / limits.max_ratio ? MAX : base * limits.max_ratio;
    return std::max(ratio, floor);
}

// Whether the archive is an empty file (only a name made it one of these
// formats): an empty archive, which lists and unpacks nothing without a run
// of the child.
Result<bool> empty_archive(const fs::path& path) {
    VARLO_TRY(platform::FileHandle file, in_file(platform::open_read(path), path));
    VARLO_TRY(const platform::FileMeta meta, in_file(platform::query_metadata(file), path));
    return meta.size == 0;
}

class SystemTarReader final : public FormatReader {
public:
    Result<EncryptionInfo> describe(const fs::path& path, ArchiveFormat format) const override {
        EncryptionInfo info = unencrypted_info(format);
        VARLO_TRY(platform::FileHandle file, in_file(platform::open_read(path), path));
        VARLO_TRY(const platform::FileMeta meta, in_file(platform::query_metadata(file), path));
        HandleSource source(file);
        VARLO_TRY(const auto found,
                  in_file(facts::read_header_facts(source, meta.size, 2000000), path));
        // The system's reader takes no password, so none is asked for: the
        // description says what is encrypted and that it cannot be read.
        if (found && found->headers_encrypted) {
            info.text =
                "nagłówki i dane zaszyfrowane - hasło nieobsługiwane przez systemowy libarchive";
            info.names_hidden = true;
        } else if (found && found->data_encrypted) {
            info.text = DATA_SEALED_TEXT;
        }
        return info;
    }

    Result<OpenedArchive> open(const fs::path& path, ArchiveFormat format, const Credentials& credentials,
                               const ListLimits& limits) const override {
        VARLO_TRY(const bool tar, old_tar(path, format));
        if (tar) return tar_family_reader()->open(path, ArchiveFormat::tar, credentials, limits);
        return list(path, format, credentials, limits);
    }

    // A run that reads the data through meets every entry as it is read:
    // no listing run of the child goes before it (which would take as long and
    // hold a row for every entry). The headers are walked and checked as
    // for a listing, and encrypted data is refused at once.
    Result<OpenedArchive> open_to_read_through(const fs::path& path, ArchiveFormat format,
                                               const Credentials& credentials,
                                               const ListLimits& limits) const override {
        VARLO_TRY(const bool tar, old_tar(path, format));
        if (tar)
            return tar_family_reader()->open_to_read_through(path, ArchiveFormat::tar, credentials,
                                                             limits);
        const SecretBuffer* password = credentials.password ? &*credentials.password : nullptr;
        VARLO_TRY(const bool empty, empty_archive(path));
        if (empty) return OpenedArchive(new_foreign_archive(path, format, password));
        VARLO_TRY(const TarRun run, TarRun::examine(path, format, limits.max_entries));
        if (run.sealed()) return CoreError::unsupported(password_text(format));
        return OpenedArchive(new_foreign_archive(path, format, password));
    }

    Status extract(const OpenedArchive& opened, ExtractTarget& target, const ExtractLimits& limits,
                   const ProgressFn&, const CancelFlag& cancel) const override {
        VARLO_TRY(const bool empty, empty_archive(opened.path()));
        if (empty) return {};
        VARLO_TRY(TarRun run, TarRun::examine(opened.path(), opened.format(), limits.max_entries));
        // What the headers claim is held to the limits before a byte is read,
        // as a listing's rows are (a run that reads through has none).
        std::uint64_t claimed = 0;
        for (const facts::Entry& f : run.facts()->entries)
            if (f.kind == facts::Kind::file && f.size_known)
                claimed = f.size > std::numeric_limits<std::uint64_t>::max() - claimed
                              ? std::numeric_limits<std::uint64_t>::max()
                              : claimed + f.size;
        VARLO_CHECK(check_unpacked_bytes(limits, claimed, run.length()));
        VARLO_CHECK(run.launch(&cancel));
        // Said once: by the listing's notes where a listing ran the child,
        // else here.
        if (!run.confined()) {
            const std::string note = unconfined_text(run.label());
            const auto& notes = opened.notes();
            if (std::find(notes.begin(), notes.end(), note) == notes.end())
                target.report().warnings.push_back(note);
        }
        // libarchive checks some data only as it reads on (a CAB block's
        // checksum covers files before it): a run that fails keeps the
        // files it finished, and counts those no check confirmed yet.
        ExtractionDelivery check(run, target);
        // The child's remarks on a success are those of the listing, which the
        // report takes from the opened archive's notes; what they say of
        // entries is held against the run.
        const auto at_end = [&]() -> Status {
            VARLO_TRY(const std::vector<Remark> remarks, run.end(check.failed_in()));
            return check.remarks(remarks);
        };
        std::string reading;
        if (auto done = extract_archive_stream(run.output(), run.stream_format(), target, cancel,
                                               at_end, reading, &check, run.rules());
            !done) {
            if (std::optional<CoreError> own = check.raised()) {
                run.stop();
                return std::move(*own);
            }
            const ErrorKind kind = done.error().kind();
            if (std::optional<CoreError> cut = check.cut_reached();
                cut && kind != ErrorKind::cancelled && kind != ErrorKind::limit) {
                run.stop();
                return std::move(*cut);
            }
            if (kind != ErrorKind::cancelled && kind != ErrorKind::limit && check.untouched() &&
                run.read_as_walked())
                return check.finish();
            CoreError failed =
                check.before(run.failure(std::move(done).error(), check.failed_in(reading)));
            // The child may fail at a file that goes on in the next volume
            // (before passing on anything): that file is why.
            if (failed.kind() == ErrorKind::cancelled || failed.kind() == ErrorKind::limit)
                return failed;
            check.stop_checks(run.told_remark());
            if (std::optional<CoreError> split = check.split_ahead()) return std::move(*split);
            return failed;
        }
        return check.finish();
    }

private:
    // A tar that detection took for a cpio by its name: read as every tar
    // is, never handed to the child, whose one reader would be cpio's.
    static Result<bool> old_tar(const fs::path& path, ArchiveFormat format) {
        if (format != ArchiveFormat::lzh_cpio) return false;
        VARLO_TRY(platform::FileHandle file, in_file(platform::open_read(path), path));
        return unmarked_tar_start(head_of(file));
    }

    // A listing, which the headers alone give where only the data is
    // encrypted.
    Result<OpenedArchive> list(const fs::path& path, ArchiveFormat format,
                               const Credentials& credentials, const ListLimits& limits) const {
        const SecretBuffer* password = credentials.password ? &*credentials.password : nullptr;
        VARLO_TRY(const bool empty, empty_archive(path));
        if (empty) return OpenedArchive(new_foreign_archive(path, format, password));
        VARLO_TRY(TarRun run, TarRun::examine(path, format, limits.max_entries));
        ForeignArchive record = new_foreign_archive(path, format, password);
        ListingDelivery check(run, record, listing_budget(limits, run.length()));
        // Names, sizes and times need no password where only the data is
        // encrypted: the listing is the headers' own, and says so. Testing
        // and unpacking still refuse it (the child takes no password).
        if (run.sealed() && !run.facts()->headers_encrypted) {
            const facts::HeaderFacts& facts = *run.facts();
            // The walk stopped at the entry limit, where a listing stops.
            if (!facts.complete && facts.entries.size() >= limits.max_entries) {
                ExtractLimits entry_limit;
                entry_limit.max_entries = limits.max_entries;
                VARLO_CHECK(check_entry_count(entry_limit, facts.entries.size() + 1));
            }
            // A walk that ended at damage is refused as before.
            if (facts.complete) {
                record.encryption = DATA_SEALED_TEXT;
                check.list_rest();
                return OpenedArchive(std::move(record));
            }
        }
        VARLO_CHECK(run.launch(limits.cancel));
        if (!run.confined()) record.notes.push_back(unconfined_text(run.label()));
        // The child may fail at a file that goes on in the next volume rather
        // than pass it on: the headers tell the rest, and the listing names
        // that file.
        const auto broke_off = [&](CoreError e) -> Result<OpenedArchive> {
            if (e.kind() == ErrorKind::cancelled || e.kind() == ErrorKind::limit ||
                !check.split_ahead())
                return e;
            check.list_rest();
            return OpenedArchive(std::move(record));
        };
        std::string reading;
        if (auto listed = list_archive_stream(run.output(), run.stream_format(), limits, record,
                                              reading, &check, run.rules());
            !listed) {
            if (std::optional<CoreError> own = check.raised()) {
                run.stop();
                return std::move(*own);
            }
            // Where the archive breaks off, the listing shows what came
            // before and says so.
            if (check.cut_reached() && listed.error().kind() != ErrorKind::cancelled &&
                listed.error().kind() != ErrorKind::limit) {
                run.stop();
                check.list_rest();
                return OpenedArchive(std::move(record));
            }
            if (listed.error().kind() != ErrorKind::cancelled &&
                listed.error().kind() != ErrorKind::limit && check.untouched() &&
                run.read_as_walked()) {
                check.list_rest();
                return OpenedArchive(std::move(record));
            }
            return broke_off(
                check.before(run.failure(std::move(listed).error(), check.failed_in(reading))));
        }
        if (check.stopped()) {
            run.stop();
            check.list_rest();
        } else {
            auto remarks = run.end(check.failed_in());
            if (!remarks && (check.cut_reached() || (check.untouched() && run.read_as_walked()))) {
                check.list_rest();
                return OpenedArchive(std::move(record));
            }
            if (!remarks) return broke_off(check.before(std::move(remarks).error()));
            VARLO_CHECK(check.remarks(*remarks));
            VARLO_CHECK(check.finish());
        }
        return OpenedArchive(std::move(record));
    }
};

}  // namespace

std::shared_ptr<const FormatReader> system_tar_reader() {
    static const auto reader = std::make_shared<const SystemTarReader>();
    return reader;
}

FormatRow system_tar_row(ArchiveFormat format) {
    for (const OneFormat& one : ONE_FORMAT_ROWS) {
        if (one.facts.format != format) continue;
        FormatRow row = facts_row(one.facts);
        // RAR and CAB are known by the signatures their header walk goes by.
        if (format == ArchiveFormat::rar)
            row.magic = magics_of({signatures::Kind::rar4, signatures::Kind::rar5}, false);
        if (format == ArchiveFormat::cab) row.magic = magics_of({signatures::Kind::cab}, false);
        row.system_words = {one.system_word};
        row.reader = system_tar_reader();
        return row;
    }
    if (format != ArchiveFormat::lzh_cpio) return basic_row(format);
    // The row of LZH and cpio: each kind told by its first bytes, with its
    // own content type.
    using signatures::Kind;
    FormatRow row = basic_row(ArchiveFormat::lzh_cpio, {}, {"lzh", "cpio"},
                              magics_of({Kind::cpio_newc, Kind::cpio_crc, Kind::cpio_odc,
                                         Kind::cpio_bin_le, Kind::cpio_bin_be, Kind::lzh},
                                        true));
    row.reader = system_tar_reader();
    row.extensions = {"lzh", "lha", "cpio"};
    row.system_words = {"LZH", "CPIO"};
    return row;
}

}  // namespace varlo
