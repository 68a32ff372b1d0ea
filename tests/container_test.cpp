/*
 * Exercises the byte formats of the container: the archive header with its extension area and
 * FIDO2 descriptor, the data frame and the trailer. Small builders make a header value, the tests
 * alter one thing in it or in its serialized bytes, and the result is read back through an
 * in-memory reader or checked by the writer's own validation. Order matters in the builders: an
 * unencrypted header carries a check made over its contents, so it has to be sealed after the last
 * edit, unless a stale check is what the case is about. Refusals are compared by error kind and,
 * for most of them, by exact text, so rewording a message or reordering the reader's checks can
 * break these tests. A reader that fails partway shows that I/O errors are kept apart from damaged
 * data.
 */
#include "core/container/container.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/digests.h"
#include "core/container/volumes.h"
#include "core/formats/own/frame_codec.h"

namespace varlo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The check is left unset, because callers usually change a field first and then seal. Flags,
// suite and kdf keep their defaults, which the reader accepts together as an unencrypted header.
Header plain_header() {
    Header h;
    h.version = 1;
    h.compression = 1;
    h.zstd_level = 6;
    h.block_size = 4194304;
    // The two salts get different runs of values (0, 1, 2... here and 0xA0, 0xA1... below), so
    // exchanging them or shifting them by a byte would show up in a comparison.
    for (std::size_t i = 0; i < h.argon2_salt.size(); ++i)
        h.argon2_salt[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < h.hkdf_salt.size(); ++i)
        h.hkdf_salt[i] = static_cast<std::uint8_t>(0xA0 + i);
    return h;
}

// Flag, suite and kdf have to be set together, since the reader refuses a header in which they
// disagree. The cost parameters are 65536 KiB of memory, 3 passes and 4 lanes, all inside the
// accepted ranges, so a test can push one of them out on its own.
Header encrypted_header() {
    Header h = plain_header();
    h.flags = HEADER_ENCRYPTED;
    h.suite = 2;
    h.kdf = KdfParams{65536, 3, 4};
    h.check.fill(0x5C);  // an HMAC that only the unlock verifies
    return h;
}

// The defaults give a descriptor that encodes and parses. Tests pass their own arguments where the
// length or content of an identifier matters.
FidoDescriptor fido(std::string rp = "varlo.example", Bytes cred = {1, 2, 3}) {
    FidoDescriptor d;
    d.rp_id = std::move(rp);
    d.credential_id = std::move(cred);
    d.salt.fill(0x33);
    return d;
}

// Encodes a single extension entry: a 2-byte kind, a 4-byte payload length, both little-endian,
// then the payload. An empty payload therefore gives 6 bytes, for example 1 0 0 0 0 0 for kind 1.
Bytes entry(std::uint16_t kind, const Bytes& payload) {
    auto r = encode_extensions(std::vector<ExtensionEntry>{{kind, payload}});
    // EXPECT is used here because the ASSERT macros return without a value and so do not compile
    // in a function that returns one.
    EXPECT_TRUE(r);
    return *r;
}

// For descriptors that the writer accepts. Malformed payloads are built by hand in the tests,
// because to_bytes would refuse some of them.
Bytes fido_payload(const FidoDescriptor& d) {
    auto b = d.to_bytes();
    EXPECT_TRUE(b);
    return *b;
}

// Version 2 with the given extension area; an unencrypted header is sealed
// with its SHA-512 check.
Header with_extensions(Header h, Bytes ext) {
    // Version and extensions are set before the check is computed, because the check has to match
    // the header as it will be written. The extension bytes are taken as they are, which lets
    // tests plant malformed ones.
    h.version = 2;
    h.extensions = std::move(ext);
    if (!h.encrypted()) h.check = plain_header_check(h);
    return h;
}

// Has to run after the last change to a field. An encrypted header passes through unchanged and
// keeps its filler check, which reading does not verify.
Header sealed(Header h) {
    if (!h.encrypted()) h.check = plain_header_check(h);
    return h;
}

// The form a header has at the start of an archive. to_bytes leaves out the check, so its 64 bytes
// are appended here.
Bytes bytes_of(const Header& h) {
    Bytes b = h.to_bytes();
    b.insert(b.end(), h.check.begin(), h.check.end());
    return b;
}

// Yields the error as well as the header, so tests of refusal and of acceptance can share it.
Result<Header> read_bytes(Bytes b) {
    auto r = VolumeReader::from_memory(std::move(b));
    return Header::read(r);
}

// Expects the error's kind and its text (or, for unsupported_version, its version).
void expect_error(const CoreError& e, ErrorKind kind, const std::string& text,
                  std::uint16_t version = 0) {
    EXPECT_EQ(e.kind(), kind);
    if (kind == ErrorKind::unsupported_version)
        EXPECT_EQ(e.version(), version);
    else
        EXPECT_EQ(e.detail_text(), text);
}

// The cases depend on the order in which the reader looks at things. The fixed part is 84 bytes,
// and one byte fewer means the file is not recognised at all, while a cut after it is reported as
// a truncated header. A bad field is named in its own message even when the check would not match
// either.
TEST(HeaderReadTest, EveryFailureWithItsKindAndText) {
    const auto C = ErrorKind::corrupted;
    // Edits the serialized bytes and leaves the check alone. It suits damage that no Header value
    // can express, such as a cut, and bytes that no longer agree with their check.
    auto raw = [](Header h, std::function<void(Bytes&)> edit) {
        return [h = std::move(h), edit = std::move(edit)] {
            Bytes b = bytes_of(h);
            edit(b);
            return b;
        };
    };
    // Edits the fields and seals afterwards, so the check of an unencrypted header matches and the
    // refusal has to come from the field itself. The inner lambda is mutable because it changes
    // its own captured copy of the header.
    auto header = [](std::function<void(Header&)> edit, Header h = plain_header()) {
        return [h, edit = std::move(edit)]() mutable {
            edit(h);
            return bytes_of(sealed(h));
        };
    };
    // The extension bytes are stored unexamined but covered by a valid check, so the refusal comes
    // from parsing them.
    auto extended = [](Bytes ext, Header h = plain_header()) {
        return [h, ext] { return bytes_of(with_extensions(h, ext)); };
    };
    // A valid entry of 6 bytes. The two cuts below rely on that size: 86 bytes end inside the
    // 4-byte length field at offset 84, and 91 bytes end 3 bytes into the entry.
    Bytes v2_ext = entry(1, {});
    // The version member is compared for unsupported_version and the text for the other kinds, so
    // a row fills in just the one that applies.
    const struct {
        const char* name;
        std::function<Bytes()> make;
        ErrorKind kind;
        std::string text;
        std::uint16_t version = 0;
    } cases[] = {
        {"empty file", [] { return Bytes{}; }, ErrorKind::not_varlo, ""},
        {"83 bytes", raw(plain_header(), [](Bytes& b) { b.resize(83); }), ErrorKind::not_varlo, ""},
        {"magic", raw(plain_header(), [](Bytes& b) { b[5] = 0x1B; }), ErrorKind::not_varlo, ""},
        {"version 0", header([](Header& h) { h.version = 0; }), ErrorKind::unsupported_version, "",
         0},
        {"version 3", header([](Header& h) { h.version = 3; }), ErrorKind::unsupported_version, "",
         3},
        {"suite 6", header([](Header& h) { h.suite = 6; }), C, "nieznany tryb szyfrowania"},
        {"compression 2", header([](Header& h) { h.compression = 2; }), C,
         "nieznana metoda kompresji"},
        {"block size 0", header([](Header& h) { h.block_size = 0; }), C,
         "niedozwolony rozmiar bloku"},
        {"block size 64 MiB + 1", header([](Header& h) { h.block_size = MAX_BLOCK_SIZE + 1; }), C,
         "niedozwolony rozmiar bloku"},
        {"flag alone", header([](Header& h) { h.flags = HEADER_ENCRYPTED; }), C,
         "sprzeczne flagi szyfrowania w naglowku"},
        {"suite alone", header([](Header& h) { h.suite = 1; }), C,
         "sprzeczne flagi szyfrowania w naglowku"},
        {"kdf alone", header([](Header& h) {
             // Flag and suite stay unset, so the parameters alone contradict them. The two rows
             // above do the same with just the flag and just the suite.
             h.kdf = KdfParams{65536, 3, 4};
         }),
         C, "sprzeczne flagi szyfrowania w naglowku"},
        {"kdf byte 2 counts as none", raw(encrypted_header(), [](Bytes& b) { b[20] = 2; }), C,
         "sprzeczne flagi szyfrowania w naglowku"},
        {"parallelism 65", header([](Header& h) { h.kdf->parallelism = 65; }, encrypted_header()),
         C, "niedozwolone parametry Argon2id w naglowku"},
        {"parallelism 0", header([](Header& h) { h.kdf->parallelism = 0; }, encrypted_header()), C,
         "niedozwolone parametry Argon2id w naglowku"},
        {"t_cost 0", header([](Header& h) { h.kdf->t_cost = 0; }, encrypted_header()), C,
         "niedozwolone parametry Argon2id w naglowku"},
        {"t_cost 65", header([](Header& h) { h.kdf->t_cost = 65; }, encrypted_header()), C,
         "niedozwolone parametry Argon2id w naglowku"},
        {"m_cost below 8 x lanes",
         header([](Header& h) { h.kdf->m_cost_kib = 31; }, encrypted_header()), C,
         "niedozwolone parametry Argon2id w naglowku"},
        {"m_cost 4 GiB + 1 KiB",
         header([](Header& h) { h.kdf->m_cost_kib = 4194305; }, encrypted_header()), C,
         "niedozwolone parametry Argon2id w naglowku"},
        {"extension length cut",
         raw(with_extensions(plain_header(), v2_ext), [](Bytes& b) { b.resize(86); }), C,
         "naglowek jest uciety"},
        {"extension bytes cut",
         raw(with_extensions(plain_header(), v2_ext), [](Bytes& b) { b.resize(91); }), C,
         "naglowek jest uciety"},
        {"check cut", raw(plain_header(), [](Bytes& b) { b.pop_back(); }), C,
         "naglowek jest uciety"},
        {"extension length 65537",
         raw(with_extensions(plain_header(), {}),
             [](Bytes& b) {
                 // Keeps the fixed part and the length field and nothing after them. The declared
                 // 65537 is one above the limit, and the expected text speaks of size and not of
                 // truncation, so the limit has to be tested before the missing bytes are read.
                 b.resize(88);
                 put_u32(&b[84], 65537);
             }),
         C, "za duze rozszerzenia naglowka"},
        {"zstd level byte", raw(sealed(plain_header()), [](Bytes& b) { b[14] = 19; }), C,
         "naglowek archiwum jest uszkodzony"},
        {"flag bit 1", raw(sealed(plain_header()), [](Bytes& b) { b[10] = 2; }), C,
         "naglowek archiwum jest uszkodzony"},
        {"check byte", raw(sealed(plain_header()), [](Bytes& b) { b.back() ^= 1; }), C,
         "naglowek archiwum jest uszkodzony"},
        {"salt byte", raw(sealed(plain_header()), [](Bytes& b) { b[40] ^= 0x80; }), C,
         "naglowek archiwum jest uszkodzony"},
        {"entry of 5 bytes", extended({1, 0, 0, 0, 0}), C, "uszkodzone rozszerzenia naglowka"},
        {"entry past the end", extended({1, 0, 5, 0, 0, 0, 1, 2}), C,
         "uszkodzone rozszerzenia naglowka"},
        {"entry after a good one", extended([&] {
             // One stray byte after a complete 6-byte entry is too short to be another entry. The
             // whole area has to divide into entries with nothing left over.
             Bytes e = v2_ext;
             e.push_back(1);
             return e;
         }()),
         C, "uszkodzone rozszerzenia naglowka"},
        {"FIDO2 descriptor", extended(entry(2, {0})), C, "uszkodzony opis klucza FIDO2 w naglowku"},
        {"FIDO2 descriptor, encrypted", extended(entry(2, {}), encrypted_header()), C,
         "uszkodzony opis klucza FIDO2 w naglowku"},
        {"unknown kind", extended(entry(3, {})), ErrorKind::unsupported_version, "", 2},
    };
    // Each case builds its bytes only here, so the trace name is already set if a builder reports
    // a failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_bytes(c.make());
        ASSERT_FALSE(r);
        expect_error(r.error(), c.kind, c.text, c.version);
    }
}

// The accepting side of the limits tested above: each value sits on the edge where one step
// further is refused. Comparing the whole header afterwards also shows that no field is clamped or
// dropped on the way.
TEST(HeaderReadTest, AcceptsTheLimits) {
    // Sealing after the edit keeps the check of the unencrypted headers valid, without which these
    // would be refused as damaged.
    auto with = [](std::function<void(Header&)> edit, Header h) {
        edit(h);
        return sealed(h);
    };
    // The 6 bytes taken off are the entry's kind and length, so the encoded entry fills the area
    // exactly to MAX_EXTENSIONS_LEN.
    Bytes big_key_file = entry(1, Bytes(MAX_EXTENSIONS_LEN - 6, 0xEE));
    const struct {
        const char* name;
        Header h;
    } cases[] = {
        {"version 1 encrypted", encrypted_header()},
        {"version 2 without extensions", with_extensions(plain_header(), {})},
        {"extension area of 65536 bytes", with_extensions(plain_header(), big_key_file)},
        {"block size 64 MiB",
         with([](Header& h) { h.block_size = MAX_BLOCK_SIZE; }, plain_header())},
        {"block size 1", with([](Header& h) { h.block_size = 1; }, plain_header())},
        {"m_cost 8 x 64 lanes", with(
                                    [](Header& h) {
                                        // The members are memory in KiB, passes and lanes. 64
                                        // lanes need at least 8 x 64 = 512 KiB, so this sits on
                                        // the lower memory limit and on the upper limits of passes
                                        // and lanes at once.
                                        h.kdf = KdfParams{512, 64, 64};
                                    },
                                    encrypted_header())},
        {"m_cost 4 GiB", with(
                             [](Header& h) {
                                 // 4194304 KiB is 4 GiB, the most memory allowed, paired with the
                                 // lowest number of passes and lanes.
                                 h.kdf = KdfParams{4194304, 1, 1};
                             },
                             encrypted_header())},
        {"flag bits beyond bit 0", with([](Header& h) { h.flags = 0xFFFE; }, plain_header())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_bytes(bytes_of(c.h));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.h);
    }
}

TEST(HeaderReadTest, NonCanonicalBytesFailTheCheck) {
    // Bytes the writer always leaves zero are never read, but a header that
    // holds anything else there is not the one the check was made over: an
    // unencrypted one is refused at once, an encrypted one is marked so that
    // the unlock refuses it. The archive id is unchanged either way.
    const Header headers[] = {sealed(plain_header()), encrypted_header()};
    for (const auto& h : headers) {
        // Offsets are into the serialized header. Byte 20 says whether there is a kdf, and values
        // such as 3 are read as none, so the parsed fields come out the same as with 0 and the raw
        // byte is what gives the difference away.
        const struct {
            const char* name;
            std::size_t offset;
            std::uint8_t value;
        } edits[] = {
            {"reserved byte 15", 15, 1},
            {"reserved byte 21", 21, 0xFF},
            {"kdf byte 3 means none", 20, 3},
            {"parameter bytes while kdf is 0", 24, 1},
        };
        for (const auto& e : edits) {
            // Only an unencrypted header has no kdf to disturb.
            if (h.encrypted() && e.offset >= 20) continue;
            // For the encrypted header only byte 15 gets this far.
            SCOPED_TRACE(e.name);
            Bytes b = bytes_of(h);
            b[e.offset] = e.value;
            auto r = read_bytes(b);
            if (!h.encrypted()) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind(), ErrorKind::corrupted);
                EXPECT_EQ(r.error().detail_text(), "naglowek archiwum jest uszkodzony");
                continue;
            }
            ASSERT_TRUE(r) << r.error().message();
            // The read succeeds because the check of an encrypted header cannot be verified
            // without unlocking. The mark is what carries the difference on to that later step.
            EXPECT_TRUE(r->noncanonical);
            EXPECT_EQ(archive_id(*r), archive_id(h));
        }
    }
}

TEST(HeaderReadTest, RoundTripsAndStopsAtTheFirstFrame) {
    // Two entries back to back, a key-file entry and a FIDO2 one, so the round trip covers an area
    // with more than one entry.
    Bytes ext = entry(1, {});
    Bytes f = entry(2, fido_payload(fido()));
    ext.insert(ext.end(), f.begin(), f.end());
    const Header headers[] = {sealed(plain_header()), encrypted_header(),
                              with_extensions(encrypted_header(), ext),
                              with_extensions(plain_header(), ext)};
    for (const auto& h : headers) {
        SCOPED_TRACE(h.version);
        Bytes b = bytes_of(h);
        EXPECT_EQ(b.size(), h.length());
        // Version 1 is 84 fixed bytes plus the 64-byte check, 148 in all. Version 2 adds a 4-byte
        // length even when the area is empty, which gives 152 plus the extensions.
        EXPECT_EQ(h.length(), h.version == 1 ? 148u : 152u + ext.size());
        b.insert(b.end(), {9, 9, 9});  // the first frame
        auto reader = VolumeReader::from_memory(b);
        auto r = Header::read(reader);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, h);
        // The frames are read from the same reader straight after the header, so consuming even
        // one byte too many would misplace all of them.
        EXPECT_EQ(reader.position(), h.length());
        EXPECT_EQ(archive_id(*r), archive_id(h));
        EXPECT_TRUE(h.validate());
    }
}

TEST(HeaderTest, ArchiveIdCoversHeaderAndCheck) {
    const Header h = with_extensions(encrypted_header(), entry(1, {}));
    Bytes all = bytes_of(h);
    // The id is the SHA-256 of the header bytes followed by the check, the same bytes that start
    // the archive.
    EXPECT_EQ(archive_id(h), sha256(all));
    Header other = h;
    // The check is not recomputed after any of these edits. A change of id in the later two cases
    // therefore comes from the header bytes themselves and not from a new check.
    other.check[63] ^= 1;
    EXPECT_NE(archive_id(other), archive_id(h));
    other = h;
    other.zstd_level = 19;
    EXPECT_NE(archive_id(other), archive_id(h));
    other = h;
    // This turns the entry's length into a nonsense value, which does no harm here because the id
    // hashes the bytes without parsing them.
    other.extensions.back() = 1;
    EXPECT_NE(archive_id(other), archive_id(h));
}

// Calls parse_extensions directly on a header value, without a pass through the reader.
TEST(HeaderExtensionsTest, Parsing) {
    auto parse = [](Bytes ext) { return parse_extensions(with_extensions(plain_header(), ext)); };
    auto none = parse({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->key_file_required);
    EXPECT_FALSE(none->fido);

    // A key-file entry's payload is skipped whatever it holds.
    auto key_file = parse(entry(1, {1, 2, 3}));
    ASSERT_TRUE(key_file);
    EXPECT_TRUE(key_file->key_file_required);

    // A later FIDO2 entry replaces an earlier one; an empty rp_id is fine.
    Bytes two = entry(2, fido_payload(fido("first")));
    // Differs from the first descriptor in both identifiers, so the comparison below would notice
    // a mix of the two.
    Bytes second = entry(2, fido_payload(fido("", {7})));
    two.insert(two.end(), second.begin(), second.end());
    auto f = parse(two);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->key_file_required);
    ASSERT_TRUE(f->fido);
    EXPECT_EQ(*f->fido, fido("", {7}));
}

TEST(FidoDescriptorTest, StoredForm) {
    const FidoDescriptor d = fido("rp", {0xAA, 0xBB});
    const Bytes b = fido_payload(d);
    // Two little-endian 2-byte lengths, each followed by its identifier, then the salt of 32 bytes
    // with no length of its own. Here that makes 8 + 32 = 40 bytes. Archives already written
    // depend on this layout, so the bytes are spelled out and not taken from the encoder.
    Bytes want = {2, 0, 'r', 'p', 2, 0, 0xAA, 0xBB};
    want.insert(want.end(), 32, 0x33);
    EXPECT_EQ(b, want);
    auto back = FidoDescriptor::parse(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
}

TEST(FidoDescriptorTest, MalformedPayloadsAreRefused) {
    // Offsets used by the edits below: 0 length of rp_id, 2 its two characters, 4 length of the
    // credential id, 6 its two bytes, 8 the salt. Setting byte 4 to 0xFF thus claims 255
    // credential bytes where 34 remain.
    const Bytes good = fido_payload(fido("rp", {0xAA, 0xBB}));
    auto edit = [&](std::function<void(Bytes&)> f) {
        Bytes b = good;
        f(b);
        return b;
    };
    // Everything around the rp_id is valid, so a refusal is due to its text. The length is written
    // in one byte, which limits the text to 255 bytes.
    auto with_rp = [](std::string rp) {
        Bytes b = {static_cast<std::uint8_t>(rp.size()), 0};
        b.insert(b.end(), rp.begin(), rp.end());
        b.insert(b.end(), {1, 0, 0x42});
        b.insert(b.end(), 32, 0);
        return b;
    };
    const struct {
        const char* name;
        Bytes payload;
    } cases[] = {
        {"empty", {}},
        {"one byte", {0}},
        {"rp_id past the end", {9, 0, 'r'}},
        {"no credential length", {2, 0, 'r', 'p', 2}},
        {"credential past the end", edit([](Bytes& b) { b[4] = 0xFF; })},
        {"salt of 31 bytes", edit([](Bytes& b) { b.pop_back(); })},
        {"one spare byte", edit([](Bytes& b) { b.push_back(0); })},
        {"empty credential id",
         [] {
             // Both lengths are zero. An empty rp_id is accepted elsewhere, so it is the empty
             // credential id that makes this one malformed.
             Bytes b = {0, 0, 0, 0};
             b.insert(b.end(), 32, 0);
             return b;
         }()},
        {"rp_id not UTF-8", with_rp("\xFF")},
        {"rp_id overlong UTF-8", with_rp("\xC0\x80")},
        {"rp_id with a surrogate", with_rp("\xED\xA0\x80")},
        {"rp_id cut inside a character", with_rp("a\xC5")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = FidoDescriptor::parse(c.payload);
        ASSERT_FALSE(r);
        expect_error(r.error(), ErrorKind::corrupted, "uszkodzony opis klucza FIDO2 w naglowku");
    }
    // Shows that the helper's payload is otherwise good and that valid two-byte and four-byte
    // characters are accepted.
    EXPECT_TRUE(FidoDescriptor::parse(with_rp("ł\xF0\x9F\x94\x91")));
}

// Writer and reader have to agree on the limits, or an archive could be written that cannot be
// opened. The writer's refusals are invalid_input, since the fault lies in what it was given and
// not in a file.
TEST(HeaderWriterTest, RefusesWhatTheReaderWouldRefuse) {
    // The descriptor writer: identifiers that the length fields or the reader cannot hold.
    const struct {
        const char* name;
        FidoDescriptor d;
        // 65535 is the largest length a 2-byte field can hold; 65536 would wrap to 0, so it has to
        // be refused before it is written.
        bool ok;
    } descriptors[] = {
        {"credential id of 65535 bytes", fido("rp", Bytes(65535, 1)), true},
        {"rp_id of 65535 bytes", fido(std::string(65535, 'r')), true},
        {"empty credential id", fido("rp", {}), false},
        {"credential id of 65536 bytes", fido("rp", Bytes(65536, 1)), false},
        {"rp_id of 65536 bytes", fido(std::string(65536, 'r')), false},
        {"rp_id not UTF-8", fido("\xFF"), false},
    };
    for (const auto& c : descriptors) {
        SCOPED_TRACE(c.name);
        auto b = c.d.to_bytes();
        EXPECT_EQ(b.ok(), c.ok);
        // What the writer accepts must come back unchanged from the parser, including identifiers
        // at the very limit.
        if (b) {
            auto back = FidoDescriptor::parse(*b);
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, c.d);
        } else {
            EXPECT_EQ(b.error().kind(), ErrorKind::invalid_input);
        }
    }

    // The extension area: at most 65536 bytes.
    EXPECT_TRUE(encode_extensions(std::vector<ExtensionEntry>{{1, Bytes(65530)}}));
    // The limit counts the whole area, headers of entries included: 6 + 65525 + 6 = 65537, one too
    // many, although each entry alone would fit. The single entry above comes to 6 + 65530 = 65536
    // and passes.
    auto too_big = encode_extensions(std::vector<ExtensionEntry>{{1, Bytes(65525)}, {1, {}}});
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind(), ErrorKind::invalid_input);
    auto two = encode_extensions(std::vector<ExtensionEntry>{{1, {}}, {2, {7, 8}}});
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (Bytes{1, 0, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0, 7, 8}));

    // The whole header: every field the reader checks, in the writer's terms.
    auto edit = [](Header h, std::function<void(Header&)> f) {
        f(h);
        return h;
    };
    // The texts are a fixed Polish prefix plus a reason, and several reasons repeat the reader's
    // wording. The writer is stricter in one respect: an unknown flag bit is refused here, while
    // the reader accepts it when the check matches.
    const struct {
        const char* name;
        Header h;
        std::string text;
    } headers[] = {
        {"version 3", edit(plain_header(), [](Header& h) { h.version = 3; }),
         "Nie można zapisać nagłówka archiwum: nieobsługiwana wersja 3."},
        {"suite 6", edit(encrypted_header(), [](Header& h) { h.suite = 6; }),
         "Nie można zapisać nagłówka archiwum: nieznany tryb szyfrowania."},
        {"block size 0", edit(plain_header(), [](Header& h) { h.block_size = 0; }),
         "Nie można zapisać nagłówka archiwum: niedozwolony rozmiar bloku."},
        {"password without kdf", edit(encrypted_header(), [](Header& h) { h.kdf.reset(); }),
         "Nie można zapisać nagłówka archiwum: sprzeczne flagi szyfrowania w naglowku."},
        {"suite without flag", edit(plain_header(), [](Header& h) { h.suite = 1; }),
         "Nie można zapisać nagłówka archiwum: sprzeczne flagi szyfrowania w naglowku."},
        {"Argon2id lanes 65", edit(encrypted_header(), [](Header& h) { h.kdf->parallelism = 65; }),
         "Nie można zapisać nagłówka archiwum: niedozwolone parametry Argon2id w naglowku."},
        {"unknown flag bit", edit(plain_header(), [](Header& h) { h.flags = 2; }),
         "Nie można zapisać nagłówka archiwum: nieznane flagi nagłówka."},
        {"extensions in version 1",
         edit(plain_header(), [](Header& h) { h.extensions = {1, 0, 0, 0, 0, 0}; }),
         "Nie można zapisać nagłówka archiwum: rozszerzenia wymagają wersji 2."},
        {"extension area of 65537 bytes", with_extensions(plain_header(), Bytes(65537)),
         "Nie można zapisać nagłówka archiwum: za duze rozszerzenia naglowka."},
        {"malformed entry", with_extensions(plain_header(), {1, 0}),
         "Nie można zapisać nagłówka archiwum: uszkodzone rozszerzenia naglowka."},
        {"unknown kind", with_extensions(plain_header(), entry(9, {})),
         "Nie można zapisać nagłówka archiwum: nieobsługiwana wersja 2."},
    };
    for (const auto& c : headers) {
        SCOPED_TRACE(c.name);
        // validate looks at the header value without writing anything.
        auto s = c.h.validate();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind(), ErrorKind::invalid_input);
        EXPECT_EQ(s.error().message(), c.text);
    }
}

// A data frame whose raw and stored lengths are equal. The checksum is computed by the header
// itself, so it comes after the other fields have been filled in.
Bytes frame_bytes(std::uint64_t index, const Bytes& payload) {
    FrameHeader h;
    h.kind = static_cast<std::uint8_t>(FrameKind::data);
    h.index = index;
    h.raw_len = static_cast<std::uint32_t>(payload.size());
    h.payload_len = static_cast<std::uint32_t>(payload.size());
    h.crc = h.checksum(payload);
    auto hb = h.to_bytes();
    Bytes b(hb.begin(), hb.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The cap is inclusive and applies to the payload: 100 bytes pass with a cap of 100 and fail with
// 99. The refusal names the frame by the index stored in its header, here 7.
TEST(ReadFrameTest, CapAndCutShortFrames) {
    const Bytes payload(100, 0x5A);
    const Bytes frame = frame_bytes(7, payload);

    auto at_cap = VolumeReader::from_memory(frame);
    auto f = read_frame(at_cap, 100);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, payload);
    EXPECT_EQ(f->header.index, 7u);
    // Recomputing the checksum from the parsed header and payload shows that both arrived intact.
    EXPECT_EQ(f->header.checksum(f->payload), f->header.crc);
    EXPECT_EQ(at_cap.position(), frame.size());

    auto over = VolumeReader::from_memory(frame);
    auto r = read_frame(over, 99);
    ASSERT_FALSE(r);
    expect_error(r.error(), ErrorKind::corrupted, "ramka 7 ma niedozwolony rozmiar");

    // The cuts run from no data at all to a single missing payload byte. Even an empty input is an
    // error here, because read_frame is asked for a frame that has to exist. The cap of 1000 is
    // generous, so size cannot be the cause.
    for (std::size_t cut : {std::size_t{0}, std::size_t{23}, std::size_t{24}, frame.size() - 1}) {
        SCOPED_TRACE(cut);
        auto short_reader = VolumeReader::from_memory(Bytes(frame.begin(), frame.begin() + cut));
        auto s = read_frame(short_reader, 1000);
        ASSERT_FALSE(s);
        expect_error(s.error(), ErrorKind::corrupted, "archiwum jest uciete");
    }
}

// Gives the first `good` bytes of its data, then fails as a failing disk does.
class FailingReader final : public ByteReader {
public:
    // good should be smaller than the data size. Otherwise the data runs out first and read
    // returns 0, which means end of input and not a failure.
    FailingReader(Bytes data, std::size_t good) : data_(std::move(data)), good_(good) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        // Fails once the good bytes are used up, and on every later call too. With good at 0 the
        // very first read fails.
        if (pos_ >= good_) return CoreError::io_errno(EIO);
        // A short read first, so the failure comes in the middle of a record.
        const std::size_t n =
            std::min({buf.size(), good_ - pos_, data_.size() - pos_, std::size_t{5}});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        return n;
    }

private:
    Bytes data_;
    std::size_t good_;
    std::size_t pos_ = 0;
};

// good is chosen so that the failure falls inside a particular part. With 10 good bytes of a frame
// the reader gets 5, then 5, then EIO, and must pass that on and not call the frame cut short.
TEST(ContainerReadTest, AFailingReadStaysAnIoError) {
    // Only bytes that are there and wrong make a file corrupted or foreign;
    // a read that fails is the I/O error it is, wherever it happens.
    const Bytes header = bytes_of(sealed(with_extensions(plain_header(), entry(1, {}))));
    const Bytes frame = frame_bytes(3, Bytes(40, 0x11));
    // The Result is a temporary that ends with this expression, so the error is cloned to outlive
    // it. Calling error() without a test relies on the read failing, which the chosen cases
    // ensure.
    const auto read_header = [](FailingReader& r) { return Header::read(r).error().clone(); };
    const auto read_one_frame = [](FailingReader& r) {
        return read_frame(r, 1000).error().clone();
    };
    const struct Case {
        const char* what;
        Bytes data;
        std::size_t good;
        std::function<CoreError(FailingReader&)> read;
    } cases[] = {
        {"header, first bytes", header, 0, read_header},
        {"header, fixed part", header, 40, read_header},
        {"header, extension area", header, 86, read_header},
        {"header, check", header, header.size() - 3, read_header},
        {"frame header", frame, 10, read_one_frame},
        {"frame payload", frame, 30, read_one_frame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailingReader failing(c.data, c.good);
        const CoreError e = c.read(failing);
        EXPECT_EQ(e.kind(), ErrorKind::io) << e.message();
        // Has to stop the test on null, because the next line dereferences the pointer.
        ASSERT_NE(e.io_error(), nullptr);
        EXPECT_EQ(e.io_error()->code, EIO);
    }
}

// A cap of 0 still lets an empty payload through. The first read must end exactly after the frame
// header, because nothing but position separates one frame from the next.
TEST(ReadFrameTest, EmptyPayloadAndFramesInARow) {
    Bytes both = frame_bytes(0, {});
    const Bytes second = frame_bytes(1, {1, 2, 3});
    both.insert(both.end(), second.begin(), second.end());
    auto reader = VolumeReader::from_memory(both);
    auto first = read_frame(reader, 0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->payload.empty());
    EXPECT_EQ(reader.position(), FrameHeader::SIZE);
    auto next = read_frame(reader, 3);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->header.index, 1u);
    EXPECT_EQ(next->payload, (Bytes{1, 2, 3}));
}

TEST(TrailerTest, RoundTripAndBitFlips) {
    // The two numbers share no byte value, so fields exchanged or shifted on one side would not
    // compare equal.
    const Trailer t{0x0102030405060708ull, 0x1112131415161718ull};
    const auto b = t.to_bytes();
    EXPECT_TRUE(std::equal(TRAILER_MAGIC.begin(), TRAILER_MAGIC.end(), b.begin()));
    EXPECT_EQ(get_u32(&b[28]), 0u);
    auto back = Trailer::parse(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);

    // Flips each bit alone, on a fresh copy. Bytes 0 to 27 hold what the parser verifies, so a
    // flip there has to be refused with the same message wherever it falls; from byte 28 on the
    // trailer must still parse to the same value.
    for (std::size_t byte = 0; byte < Trailer::SIZE; ++byte)
        for (int bit = 0; bit < 8; ++bit) {
            auto flipped = b;
            flipped[byte] ^= static_cast<std::uint8_t>(1u << bit);
            auto r = Trailer::parse(flipped);
            if (byte < 28) {
                ASSERT_FALSE(r) << "byte " << byte << " bit " << bit;
                EXPECT_EQ(r.error().detail_text(), "brak lub uszkodzona stopka (plik uciety?)");
            } else {
                // The reserved bytes are not looked at.
                ASSERT_TRUE(r) << "byte " << byte << " bit " << bit;
                EXPECT_EQ(*r, t);
            }
        }
}

}  // namespace
}  // namespace varlo
