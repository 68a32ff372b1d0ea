#include "core/formats/system/reader_worker.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstring>
#include <memory>
#include <vector>

#include "core/base/util.h"
#include "core/formats/system/headers/facts.h"
#include "core/formats/system/reader_worker_seam.h"
#include "core/platform/process.h"

namespace varlo {

std::atomic<void (*)()> seam::reader_confined{nullptr};

namespace {

struct InputWord {
    ReaderInput input;
    std::string_view word;
};

constexpr InputWord INPUT_WORDS[] = {
    {ReaderInput::rar4, "rar4"},         {ReaderInput::rar5, "rar5"},
    {ReaderInput::iso9660, "iso9660"},   {ReaderInput::cab, "cab"},
    {ReaderInput::lha, "lha"},           {ReaderInput::cpio_newc, "cpio-newc"},
    {ReaderInput::cpio_odc, "cpio-odc"},
};

// The exit codes of the child: whatever it met, the parent reads its
// remarks for why.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// What the stream is written in as libarchive names the writer: cpio stays
// cpio, in the form that holds all its sizes and keeps each hard link's data
// where the archive had it; anything else becomes pax, which holds any size,
// its names passed on as the bytes they are.
const char* output_form(ReaderInput input) {
    switch (input) {
        case ReaderInput::cpio_newc: return "newc";
        case ReaderInput::cpio_odc: return "odc";
        default: return "pax";
    }
}

// The one reader of the input's format; no filter of any kind, so nothing
// is decoded before the format reads it (the stream is the archive's bytes
// as they are), and no other format can bid for the bytes.
int enable_reader(struct archive* a, ReaderInput input) {
    switch (input) {
        case ReaderInput::rar4: return archive_read_support_format_rar(a);
        case ReaderInput::rar5: return archive_read_support_format_rar5(a);
        case ReaderInput::iso9660: return archive_read_support_format_iso9660(a);
        case ReaderInput::cab: return archive_read_support_format_cab(a);
        case ReaderInput::lha: {
            const int r = archive_read_support_format_lha(a);
            if (r != ARCHIVE_OK) return r;
            // Names without a declared character set are read byte for byte
            // (Latin-1 maps every byte to one character) instead of failing
            // the archive: our walk of the headers knows them by the same
            // bytes and shows them as the other formats show such names.
            return archive_read_set_format_option(a, "lha", "hdrcharset", "ISO-8859-1");
        }
        case ReaderInput::cpio_newc:
        case ReaderInput::cpio_odc: return archive_read_support_format_cpio(a);
    }
    return ARCHIVE_FATAL;
}

struct Input {
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(65536);
};

la_ssize_t read_input(struct archive* a, void* data, const void** out) {
    auto* in = static_cast<Input*>(data);
    auto got = platform::read_standard_input(in->buf);
    if (!got) {
        archive_set_error(a, EIO, "standard input");
        return -1;
    }
    *out = in->buf.data();
    return static_cast<la_ssize_t>(*got);
}

la_ssize_t write_output(struct archive* a, void*, const void* buf, size_t n) {
    if (!platform::write_standard_output(std::string_view(static_cast<const char*>(buf), n))) {
        archive_set_error(a, EPIPE, "standard output");
        return -1;
    }
    return static_cast<la_ssize_t>(n);
}

struct ReadFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

struct WriteFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};

void say(const Remark& r) {
    (void)platform::write_standard_error(remark_line(r) + "\n");
}

std::string_view text_of(struct archive* a) {
    const char* text = archive_error_string(a);
    return text ? std::string_view(text) : std::string_view();
}

std::string_view name_of(struct archive_entry* e) {
    const char* name = archive_entry_pathname(e);
    return name ? std::string_view(name) : std::string_view();
}

// The whole of one entry's data from the reader into the stream, the holes
// of a sparse entry as zeros. EXIT_DONE when it came whole, or when it
// came longer than the entry declares (said, and the rest left unread: the
// stream holds no more); otherwise the child ends without closing the
// stream, whose end then shows the parent that the entry broke off: no
// padding is ever made up for data that never came. With `open_end` (an
// image's reader, whose zisofs data leaves the empty blocks at a file's end
// unsaid) data that ends early is said with the bytes that came, and the
// stream holds the rest as zeros: the parent holds that to the file's own
// record of its blocks.
int copy_data(struct archive* in, struct archive* out, struct archive_entry* e, bool open_end) {
    static const std::vector<char> zeros(65536, 0);
    std::int64_t progress = 0;
    // Set when a write failed (said). `put` is false when the stream took
    // less than it was given: more data than the entry declares, or that.
    bool failed = false;
    const auto put = [&](const void* bytes, size_t n) -> bool {
        const la_ssize_t written = archive_write_data(out, bytes, n);
        if (written < 0) {
            say(reader_remark_of(ReaderStage::write, archive_errno(out), text_of(out), name_of(e)));
            failed = true;
            return false;
        }
        progress += written;
        return static_cast<size_t>(written) == n;
    };
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r;
    while ((r = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
        bool whole = true;
        while (whole && offset > progress) {
            const auto hole = static_cast<size_t>(
                std::min<std::int64_t>(offset - progress, static_cast<std::int64_t>(zeros.size())));
            whole = put(zeros.data(), hole);
        }
        if (whole && size > 0) whole = put(block, size);
        if (failed) return EXIT_FAILED;
        if (!whole) {
            Remark longer;
            longer.said = Said::longer;
            longer.name = std::string(name_of(e));
            say(longer);
            return EXIT_DONE;
        }
    }
    if (r < ARCHIVE_WARN) {
        // Said with how far into the data the reader got: a CAB block's
        // checksum fails where the block starts or ends, which tells the
        // parent which block it was.
        Remark failed =
            reader_remark_of(ReaderStage::data, archive_errno(in), text_of(in), name_of(e));
        failed.came = static_cast<std::uint64_t>(progress);
        say(failed);
        return EXIT_FAILED;
    }
    // A file whose data came shorter than it declares: because the reader
    // cannot unpack its method (it warns, passes over the data and gives
    // none of it), or cut short.
    if (archive_entry_filetype(e) == AE_IFREG && !archive_entry_hardlink(e) &&
        archive_entry_size_is_set(e) && progress < archive_entry_size(e)) {
        if (r == ARCHIVE_WARN) {
            const Remark why =
                reader_remark_of(ReaderStage::data, archive_errno(in), text_of(in), name_of(e));
            if (why.said == Said::unsupported) {
                say(why);
                return EXIT_FAILED;
            }
        }
        Remark shorter;
        shorter.said = Said::shorter;
        shorter.name = std::string(name_of(e));
        if (open_end) shorter.came = static_cast<std::uint64_t>(progress);
        say(shorter);
        return open_end ? EXIT_DONE : EXIT_FAILED;
    }
    return EXIT_DONE;
}

// Ends the stream where it stands, without its end mark (freeing the
// writer would write one, and the padding of an entry that broke off): the
// parent then sees it break off in the entry that failed.
int cut(std::unique_ptr<struct archive, WriteFree> out) {
    (void)out.release();
    return EXIT_FAILED;
}

// The beginning of the remark the filter's trap completes with the number
// of the call it refused.
std::string refused_said() {
    Remark r;
    r.said = Said::refused;
    const std::string line = remark_line(r);
    return line.substr(0, line.rfind(' ') + 1);
}

int run(ReaderInput input, std::span<const std::uint32_t> code_pages) {
    // Names come out in the environment's character set (UTF-8).
    std::setlocale(LC_ALL, "");
    std::unique_ptr<struct archive, ReadFree> in(archive_read_new());
    std::unique_ptr<struct archive, WriteFree> out(archive_write_new());
    if (!in || !out) {
        Remark memory;
        memory.said = Said::memory;
        say(memory);
        return EXIT_FAILED;
    }
    // The reader and the writer are made whole before the filter: what they
    // load or convert on being set up (a name's character set) is taken
    // while the child may still take it.
    if (enable_reader(in.get(), input) != ARCHIVE_OK) return EXIT_USAGE;
    if (archive_write_set_format_by_name(out.get(), output_form(input)) != ARCHIVE_OK)
        return EXIT_USAGE;
    if (std::strcmp(output_form(input), "pax") == 0 &&
        archive_write_set_format_option(out.get(), "pax", "hdrcharset", "BINARY") != ARCHIVE_OK)
        return EXIT_USAGE;
    // Unblocked: every header and every piece of data reaches the parent as
    // it is made, so that where the stream breaks off is where the reading
    // failed.
    if (archive_write_set_bytes_per_block(out.get(), 0) != ARCHIVE_OK) return EXIT_USAGE;
    // Nothing of the archive is read before the filter is in force; a child
    // that cannot load it reads nothing.
    if (!platform::confine_reader(refused_said(), EXIT_FAILED, code_pages)) {
        Remark unfiltered;
        unfiltered.said = Said::unfiltered;
        say(unfiltered);
        return EXIT_FAILED;
    }
    if (void (*confined)() = seam::reader_confined.load()) confined();
    Input source;
    if (archive_read_open(in.get(), &source, nullptr, read_input, nullptr) != ARCHIVE_OK) {
        say(reader_remark_of(ReaderStage::open, archive_errno(in.get()), text_of(in.get()), {}));
        return EXIT_FAILED;
    }
    if (archive_write_open(out.get(), nullptr, nullptr, write_output, nullptr) != ARCHIVE_OK)
        return EXIT_FAILED;
    int code = EXIT_DONE;
    struct archive_entry* e = nullptr;
    while (true) {
        const int r = archive_read_next_header(in.get(), &e);
        if (r == ARCHIVE_EOF) break;
        // A warning leaves the entry readable (a name in no character set
        // it knows, say); anything else ends the reading.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            say(reader_remark_of(ReaderStage::header, archive_errno(in.get()), text_of(in.get()),
                                 {}));
            code = EXIT_FAILED;
            break;
        }
        const int w = archive_write_header(out.get(), e);
        if (w != ARCHIVE_OK)
            say(reader_remark_of(ReaderStage::write, archive_errno(out.get()), text_of(out.get()),
                                 name_of(e)));
        // The stream cannot go on: it ends here, cut.
        if (w == ARCHIVE_FATAL) return cut(std::move(out));
        // An entry the stream cannot hold is left out, its data unread.
        if (w < ARCHIVE_WARN) continue;
        if (archive_entry_size(e) == 0) {
            archive_read_data_skip(in.get());
            continue;
        }
        if (const int copied = copy_data(in.get(), out.get(), e, input == ReaderInput::iso9660);
            copied != EXIT_DONE)
            return cut(std::move(out));
    }
    // The stream's end mark: whatever failed, what came before it is whole.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return EXIT_FAILED;
    return code;
}

bool contains(std::string_view lower, std::string_view word) {
    return lower.find(word) != std::string_view::npos;
}

// The character set libarchive names when it cannot convert a name from it
// ("Pathname cannot be converted from CP70000 to Unicode."); nothing for
// any other text.
std::optional<std::string> unconverted_charset(std::string_view text) {
    constexpr std::string_view FROM = "cannot be converted from ";
    constexpr std::string_view TO = " to ";
    const std::size_t from = ascii_lower(text).find(FROM);
    if (from == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(from + FROM.size());
    const std::size_t to = rest.find(TO);
    if (to == 0 || to == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, to));
}

std::optional<std::string> bytes_of_hex(std::string_view hex) {
    const std::optional<std::size_t> n = hex_decoded_size(hex);
    if (!n) return std::nullopt;
    std::string out(*n, '\0');
    hex_decode_into(hex, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
    return out;
}

struct SaidWord {
    Said said;
    std::string_view word;
};

constexpr SaidWord SAID_WORDS[] = {
    {Said::special, "special"},           {Said::untyped, "untyped"},
    {Said::nameless, "nameless"},         {Said::longer, "longer"},
    {Said::shorter, "shorter"},           {Said::password, "password"},
    {Said::unrecognized, "unrecognized"}, {Said::memory, "memory"},
    {Said::unsupported, "unsupported"},   {Said::damaged, "damaged"},
    {Said::refused, "refused"},           {Said::unfiltered, "unfiltered"},
    {Said::charset, "charset"},
};

}  // namespace

std::string_view reader_input_word(ReaderInput input) {
    for (const InputWord& w : INPUT_WORDS)
        if (w.input == input) return w.word;
    return {};
}

namespace {

std::optional<ReaderInput> reader_input_of(std::string_view word) {
    for (const InputWord& w : INPUT_WORDS)
        if (w.word == word) return w.input;
    return std::nullopt;
}

// A code page's number as the child's command line gives it: in decimal,
// one a converter is named for (facts::converter_named).
std::optional<std::uint32_t> code_page_of(std::string_view word) {
    if (word.empty() || word.size() > 5) return std::nullopt;
    std::uint32_t cp = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        cp = cp * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!facts::converter_named(cp)) return std::nullopt;
    return cp;
}

}  // namespace

std::vector<std::string> reader_arguments(ReaderInput input,
                                          std::span<const std::uint32_t> code_pages) {
    std::vector<std::string> args = {std::string(READER_WORKER_SWITCH),
                                     std::string(reader_input_word(input))};
    // Only what the child takes: any other number would end it unread.
    for (const std::uint32_t cp : code_pages)
        if (facts::converter_named(cp)) args.push_back(std::to_string(cp));
    return args;
}

void run_reader_worker_if_asked(int argc, char** argv) {
    if (argc < 2 || argv[1] != READER_WORKER_SWITCH) return;
    std::optional<ReaderInput> input =
        argc >= 3 ? reader_input_of(argv[2]) : std::optional<ReaderInput>();
    std::vector<std::uint32_t> code_pages;
    for (int i = 3; input && i < argc; ++i) {
        const std::optional<std::uint32_t> cp = code_page_of(argv[i]);
        if (!cp)
            input.reset();
        else
            code_pages.push_back(*cp);
    }
    // Whatever it allocates stays its own until it ends: nothing more is
    // run at exit (a sanitizer's check of leaks included, which would read
    // files the child may not).
    platform::exit_now(input ? run(*input, code_pages) : EXIT_USAGE);
}

Remark reader_remark_of(ReaderStage stage, int error_number, std::string_view text,
                        std::string_view name) {
    const std::string lower = ascii_lower(text);
    Remark r;
    r.name = std::string(name);
    if (stage == ReaderStage::write) {
        // The stream's writer refuses an entry it cannot hold.
        if (lower.ends_with("cannot archive sockets")) {
            r.said = Said::special;
        } else if (contains(lower, "cannot archive files with mode") ||
                   contains(lower, "filetype required")) {
            r.said = Said::untyped;
        } else if (contains(lower, "pathname required") || contains(lower, "without pathname")) {
            r.said = Said::nameless;
        } else {
            r.said = error_number == ENOMEM ? Said::memory : Said::damaged;
        }
        return r;
    }
    if (error_number == ENOMEM || contains(lower, "out of memory") || contains(lower, "allocate")) {
        r.said = Said::memory;
    } else if (contains(lower, "encrypt") || contains(lower, "passphrase") ||
               contains(lower, "decrypt")) {
        r.said = Said::password;
    } else if (stage == ReaderStage::open || contains(lower, "unrecognized archive format")) {
        r.said = Said::unrecognized;
    } else if (const std::optional<std::string> set = unconverted_charset(text)) {
        // A name in a character set the C library has no converter for (an
        // LZH header's code page 70000), or whose bytes are no text in it:
        // libarchive ends the reading there, bsdtar's as ours.
        r.said = Said::charset;
        r.header = stage == ReaderStage::header;
        r.charset = *set;
    } else {
        r.header = stage == ReaderStage::header;
        // What it cannot read (a method, a version, a host it does not
        // know), apart from damage it words so ("unsupported block header
        // size" of data that is no RAR 5 stream).
        const bool unsupported = contains(lower, "unsupported") || contains(lower, "not supported");
        const bool feature = contains(lower, "method") || contains(lower, "version") ||
                             contains(lower, "host") || contains(lower, "filter") ||
                             contains(lower, "feature") || contains(lower, "dictionary");
        r.said = unsupported && feature ? Said::unsupported : Said::damaged;
        r.checksum = contains(lower, "crc") || contains(lower, "checksum");
        r.truncated = contains(lower, "truncated") || contains(lower, "premature") ||
                      contains(lower, "unexpected end");
    }
    return r;
}

std::string remark_line(const Remark& remark) {
    std::string_view word = "damaged";
    for (const SaidWord& w : SAID_WORDS)
        if (w.said == remark.said) word = w.word;
    std::string flags;
    if (remark.header) flags += 'h';
    if (remark.checksum) flags += 'c';
    if (remark.truncated) flags += 't';
    if (flags.empty()) flags = "-";
    std::string named = remark.name.empty() ? "-" : hex_lower(remark.name);
    if (remark.said == Said::refused) named = remark.call < 0 ? "-" : std::to_string(remark.call);
    if (remark.said == Said::charset)
        named = remark.charset.empty() ? "-" : hex_lower(remark.charset);
    std::string line = std::string(word) + ' ' + flags + ' ' + named;
    if (remark.came) line += ' ' + std::to_string(*remark.came);
    return line;
}

std::optional<Remark> remark_from_line(std::string_view line) {
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view word = line.substr(0, first);
    const std::string_view flags = line.substr(first + 1, second - first - 1);
    std::string_view name = line.substr(second + 1);
    Remark r;
    // The bytes that came, after the name.
    if (const std::size_t third = name.find(' '); third != std::string_view::npos) {
        const std::string_view digits = name.substr(third + 1);
        name = name.substr(0, third);
        std::uint64_t came = 0;
        const auto [end, failed] =
            std::from_chars(digits.data(), digits.data() + digits.size(), came);
        if (digits.empty() || failed != std::errc() || end != digits.data() + digits.size())
            return std::nullopt;
        r.came = came;
    }
    for (const SaidWord& w : SAID_WORDS)
        if (w.word == word) r.said = w.said;
    if (r.said == Said::nothing || flags.empty() || name.empty()) return std::nullopt;
    if (flags != "-") {
        for (const char f : flags) {
            if (f == 'h')
                r.header = true;
            else if (f == 'c')
                r.checksum = true;
            else if (f == 't')
                r.truncated = true;
            else
                return std::nullopt;
        }
    }
    if (r.said == Said::refused) {
        if (name == "-") return r;
        long call = 0;
        for (const char c : name) {
            if (c < '0' || c > '9' || call > 999999) return std::nullopt;
            call = call * 10 + (c - '0');
        }
        r.call = call;
        return r;
    }
    if (name != "-") {
        std::optional<std::string> bytes = bytes_of_hex(name);
        if (!bytes || bytes->empty()) return std::nullopt;
        (r.said == Said::charset ? r.charset : r.name) = std::move(*bytes);
    }
    return r;
}

}  // namespace varlo
