/*
 * Checks how the secrets that open a container are gathered and combined: key-file digests, the
 * factor blob, header unlock, the memory check before key derivation, and enrolment when packing.
 * The unlock tests build small containers in memory through Fixture, try them with a chosen
 * password, key file and fake FIDO2 key, and compare both the result and the order of steps
 * recorded by StepTrace. That order is part of the contract: a key file that is missing or
 * unreadable must end the unlock before the device is asked or the derivation runs. StepTrace and
 * MemoryOverride install test hooks and clear them in their destructors, so their scope must cover
 * exactly the calls they are meant to affect.
 */
#include "core/container/factors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/digests.h"
#include "core/container/crypto.h"
#include "core/container/volumes.h"
#include "core/jobs/checksums.h"
#include "core/jobs/pack.h"
#include "tests/support/container_builder.h"
#include "tests/support/fake_fido.h"
#include "tests/support/seams.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using test::FakeFidoBackend;
using test::TempDir;

// Empty files, oversized files, folders and FIFOs are all refused with this one text, so a change
// of wording must reach them together.
constexpr std::string_view SIZE_TEXT = "Plik-klucz musi miec od 1 B do 64 MiB.";
// Expected for a wrong password as well as for a wrong key file once a factor is required, so the
// message does not reveal which input was off.
constexpr std::string_view WRONG_FACTORS = "nieprawidłowe hasło albo inny plik-klucz / klucz FIDO2";

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Hashes the text in memory in one call, which gives an expected value that does not depend on how
// read_key_file cuts its reads.
std::vector<std::uint8_t> sha512_of(std::string_view s) {
    const auto d = sha512(bytes(s));
    return {d.begin(), d.end()};
}

std::vector<std::uint8_t> to_vector(const SecretBuffer& b) {
    return {b.span().begin(), b.span().end()};
}

// A file of `size` bytes with no data written (sparse), so large sizes stay cheap.
void make_sparse(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed ASSERT returns from this helper only, not from the calling test, which goes on to
    // its own checks.
    ASSERT_GE(fd, 0);
    // Growing the new, empty file makes it read back as zero bytes, which is why the expected
    // digest can later be computed from a buffer of zeros.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// ---- Key files --------------------------------------------------------------

TEST(KeyFileTest, SizesFromOneByteTo64MiBAreAccepted) {
    TempDir dir;
    struct Case {
        const char* name;
        off_t size;  // -1: a folder
        bool accepted;
    };
    // The rows sit on both sides of each limit: 0 and 1 byte at the bottom, 67108864 (64 * 1024 *
    // 1024) and one byte more at the top. The folder has no usable length and must get the same
    // refusal as a bad size.
    const Case cases[] = {
        {"empty", 0, false},       {"one", 1, true},      {"max", 67108864, true},
        {"over", 67108865, false}, {"folder", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / c.name;
        if (c.size < 0)
            fs::create_directory(p);
        else
            make_sparse(p, c.size);
        auto digest = read_key_file(p);
        if (!c.accepted) {
            ASSERT_FALSE(digest);
            EXPECT_EQ(digest.error().kind(), ErrorKind::invalid_input);
            EXPECT_EQ(digest.error().detail_text(), SIZE_TEXT);
            continue;
        }
        ASSERT_TRUE(digest) << digest.error().message();
        // The digest of the whole content, however the reads were cut.
        StreamDigest want(StreamDigest::Algo::sha512);
        std::vector<std::uint8_t> zeros(1 << 20, 0);
        // Feeds up to 1 MiB of zeros per round. The 67108864-byte file takes 64 full rounds and
        // ends at exactly 0; the 1-byte file takes one round of first(1), after which left is
        // negative and stops the loop. This needs off_t to be signed.
        for (off_t left = c.size; left > 0; left -= static_cast<off_t>(zeros.size()))
            want.update(std::span(zeros).first(std::min<std::size_t>(zeros.size(), left)));
        std::vector<std::uint8_t> expected(64);
        want.finish(expected);
        EXPECT_EQ(to_vector(*digest), expected);
    }
}

// Two files with equal content but different names and extensions must give one digest. The third
// has the same length and differs in its last character, so a digest that looked at the size or
// name instead of the content would be caught.
TEST(KeyFileTest, DigestDependsOnContentOnly) {
    TempDir dir;
    test::write_file(dir / "a.key", "tajny klucz");
    test::write_file(dir / "b.vrlkey", "tajny klucz");
    test::write_file(dir / "c.key", "tajny kluc!");
    auto a = read_key_file(dir / "a.key");
    auto b = read_key_file(dir / "b.vrlkey");
    auto c = read_key_file(dir / "c.key");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(to_vector(*a), sha512_of("tajny klucz"));
    EXPECT_EQ(to_vector(*a), to_vector(*b));
    EXPECT_NE(to_vector(*a), to_vector(*c));
}

TEST(KeyFileTest, MissingFileAndSpecialFiles) {
    TempDir dir;
    const fs::path missing = dir / "brak.key";
    // A missing file is reported as factor_required, unlike the invalid_input of a wrong size. The
    // detail joins the path with the system's text for ENOENT, so the user sees which file was
    // sought and why it failed.
    auto r = read_key_file(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::factor_required);
    EXPECT_EQ(r.error().detail_text(), "nie mozna odczytac pliku-klucza " + missing.string() +
                                           ": " + IoError::from_errno(ENOENT).text());

    // A FIFO has no size: refused at once instead of waiting for a writer.
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading can block until a writer appears, so a regression here may show
    // up as a test that hangs rather than one that fails.
    r = read_key_file(fifo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail_text(), SIZE_TEXT);

    // A link is followed to its file.
    test::write_file(dir / "real.key", "x");
    fs::create_symlink(dir / "real.key", dir / "link.key");
    r = read_key_file(dir / "link.key");
    ASSERT_TRUE(r);
    EXPECT_EQ(to_vector(*r), sha512_of("x"));
}

// ---- Factor blob --------------------------------------------------------------

TEST(FactorBlobTest, EntriesInFixedOrderEachOnlyWhenPresent) {
    // An entry is one tag byte followed by the raw value: 0x01 with the 64-byte digest, 0x02 with
    // the 32-byte FIDO2 output. Both together make 65 + 33 = 98 bytes, and an absent factor leaves
    // no tag behind.
    const SecretBuffer digest = SecretBuffer::from_slice(std::string(64, 'k'));
    const SecretBuffer fido = SecretBuffer::from_slice(std::string(32, 'f'));
    EXPECT_TRUE(factor_blob(nullptr, nullptr).empty());
    EXPECT_EQ(factor_blob(&digest, nullptr).view(), "\x01" + std::string(64, 'k'));
    // The tag has to stay a literal of its own. A hex escape swallows the hex digits that follow
    // it, so "\x02f" would be the single byte 0x2F instead of the tag and an 'f'.
    EXPECT_EQ(factor_blob(nullptr, &fido).view(), "\x02" + std::string(32, 'f'));
    EXPECT_EQ(factor_blob(&digest, &fido).view(),
              "\x01" + std::string(64, 'k') + "\x02" + std::string(32, 'f'));
}

// ---- Header unlock --------------------------------------------------------------

enum class Pw { right, wrong, none, empty };
// absent gives no path at all, while missing_file gives a path to a file that does not exist.
// Unlock must tell them apart: the first is refused before any step, the second fails inside the
// key-file step.
enum class Kf { right, wrong, absent, missing_file };
// no_backend leaves the backend pointer unset; a header that needs FIDO2 then fails with
// unsupported instead of asking for a factor.
enum class Key { right, other, no_backend };

// One set of factors for the unlock cases. Containers are built for the password "haslo", the
// content of right.key and the device in key; wrong.key and other are the near misses that must
// not open them.
struct Fixture {
    TempDir dir;
    // Credentials receive a copy of this pointer, so a test can read from the same object which
    // requests an unlock has sent.
    std::shared_ptr<FakeFidoBackend> key = std::make_shared<FakeFidoBackend>("klucz A");
    std::shared_ptr<FakeFidoBackend> other = std::make_shared<FakeFidoBackend>("klucz B");

    Fixture() {
        test::write_file(dir / "right.key", "wlasciwy plik-klucz");
        test::write_file(dir / "wrong.key", "inny plik-klucz");
    }

    // Builds a container in memory and returns its parsed header. The key-file content put in the
    // spec must stay equal to that of right.key, or the cases expected to unlock would fail with
    // wrong factors.
    Header header(bool with_key_file, bool with_fido, Suite suite = Suite::aes256,
                  test::Break broken = test::Break::none) {
        test::ContainerSpec spec;
        spec.suite = suite;
        spec.password = "haslo";
        if (with_key_file) spec.key_file_content = "wlasciwy plik-klucz";
        if (with_fido) spec.fido = test::fake_fido_factor(*key);
        spec.broken = broken;
        auto reader = VolumeReader::from_memory(test::build_container(spec).bytes);
        auto h = Header::read(reader);
        if (!h) ADD_FAILURE() << h.error().message();
        return std::move(h).value();
    }

    // Choices that name nothing leave their field untouched: Kf::absent sets no path and
    // Key::no_backend sets no backend. The paths are not checked here, and nie-ma.key is
    // deliberately never created, so the failure arises inside unlock.
    Credentials credentials(Kf kf, Key k, bool fido_flag) {
        Credentials c;
        c.fido = fido_flag;
        if (kf == Kf::right) c.key_file = dir / "right.key";
        if (kf == Kf::wrong) c.key_file = dir / "wrong.key";
        if (kf == Kf::missing_file) c.key_file = dir / "nie-ma.key";
        if (k == Key::right) c.fido_backend = key;
        if (k == Key::other) c.fido_backend = other;
        return c;
    }
};

// The wrong password differs from the right one only in the case of its first letter. An empty
// password and no password are different values here, yet the tests expect password_required for
// both.
std::optional<SecretBuffer> password(Pw pw) {
    switch (pw) {
        case Pw::right:
            return SecretBuffer::from_slice(std::string_view("haslo"));
        case Pw::wrong:
            return SecretBuffer::from_slice(std::string_view("Haslo"));
        case Pw::empty:
            return SecretBuffer();
        case Pw::none:
            break;
    }
    return std::nullopt;
}

using Steps = std::vector<UnlockStep>;

// Records the unlock's slow and device steps while alive.
struct StepTrace {
    Steps steps;
    StepTrace() {
        // The callback holds a pointer to this object, so a trace must stay where it was created
        // for as long as the hook is installed.
        set_unlock_trace_for_tests([this](UnlockStep s) { steps.push_back(s); });
    }
    // This removes the hook rather than putting back an earlier one, so two traces must not
    // overlap.
    ~StepTrace() { set_unlock_trace_for_tests(nullptr); }
};

// Runs each row against one of four headers and checks the outcome, the order of steps and the
// number of requests to the right key. When adding a row, state all three: a correct error reached
// after a needless touch is still a failure.
TEST(HeaderUnlockTest, PasswordKeyFileAndFidoMatrix) {
    Fixture f;
    constexpr auto K = UnlockStep::key_file;
    constexpr auto F = UnlockStep::fido2;
    constexpr auto D = UnlockStep::key_derivation;
    const std::optional<ErrorKind> ok;
    const auto factor = ErrorKind::factor_required;
    // The rest of this message holds a path in the temporary directory, which is not known when
    // the table is written, so rows using it compare only the start.
    const std::string unreadable = "nie mozna odczytac pliku-klucza ";
    const std::string fido_failed = "klucz FIDO2: ";
    struct Case {
        const char* name;
        bool needs_key_file;
        bool needs_fido;
        Pw pw;
        Kf kf;
        Key key;
        bool fido_flag;
        std::optional<ErrorKind> kind;  // none: unlocks
        std::string text;               // the detail, or its start when `prefix`
        bool prefix;
        // A step is listed once it has begun, even if it then fails: "kf unreadable" expects {K}
        // and "fido no backend" expects {F}. A key file that was not given is noticed earlier and
        // leaves the list empty.
        Steps steps;
        // Requests to the other key do not count here, so "both other key" expects the FIDO2 step
        // in its list and still 0 calls.
        std::size_t key_calls;  // requests that reached the right key
    };
    const std::string wrong(WRONG_FACTORS);
    const auto pw_req = ErrorKind::password_required;
    // clang-format off
    const Case cases[] = {
        // Without factors nothing but the password is looked at: the key file
        // named is not even opened, the key is not asked.
        {"plain right", false, false, Pw::right, Kf::missing_file, Key::right, true, ok, "", false, {D}, 0},
        {"plain wrong", false, false, Pw::wrong, Kf::right, Key::right, true, ErrorKind::wrong_password, "", false, {D}, 0},
        {"plain none", false, false, Pw::none, Kf::absent, Key::no_backend, false, pw_req, "", false, {}, 0},
        {"plain empty", false, false, Pw::empty, Kf::absent, Key::no_backend, false, pw_req, "", false, {}, 0},
        // Key file: required, read before the derivation, never the FIDO2 key.
        {"kf right", true, false, Pw::right, Kf::right, Key::right, true, ok, "", false, {K, D}, 0},
        {"kf not given", true, false, Pw::right, Kf::absent, Key::right, true, factor, "plik-klucz", false, {}, 0},
        {"kf wrong file", true, false, Pw::right, Kf::wrong, Key::no_backend, false, factor, wrong, false, {K, D}, 0},
        {"kf wrong password", true, false, Pw::wrong, Kf::right, Key::no_backend, false, factor, wrong, false, {K, D}, 0},
        {"kf unreadable", true, false, Pw::right, Kf::missing_file, Key::no_backend, false, factor, unreadable, true, {K}, 0},
        {"kf no password", true, false, Pw::none, Kf::absent, Key::no_backend, false, pw_req, "", false, {}, 0},
        // FIDO2: asked whether or not the flag is set; a key file given is ignored.
        {"fido right", false, true, Pw::right, Kf::missing_file, Key::right, false, ok, "", false, {F, D}, 1},
        {"fido other key", false, true, Pw::right, Kf::absent, Key::other, true, factor, fido_failed, true, {F}, 0},
        {"fido wrong password", false, true, Pw::wrong, Kf::absent, Key::right, true, factor, wrong, false, {F, D}, 1},
        {"fido no backend", false, true, Pw::right, Kf::absent, Key::no_backend, true, ErrorKind::unsupported,
         "klucz FIDO2 nie jest obsługiwany w tym programie", false, {F}, 0},
        // Both: key file, then FIDO2, then the derivation; a key-file failure
        // ends before any prompt.
        {"both right", true, true, Pw::right, Kf::right, Key::right, false, ok, "", false, {K, F, D}, 1},
        {"both kf not given", true, true, Pw::right, Kf::absent, Key::right, true, factor, "plik-klucz", false, {}, 0},
        {"both kf unreadable", true, true, Pw::right, Kf::missing_file, Key::right, true, factor, unreadable, true, {K}, 0},
        {"both kf wrong", true, true, Pw::right, Kf::wrong, Key::right, true, factor, wrong, false, {K, F, D}, 1},
        {"both other key", true, true, Pw::right, Kf::right, Key::other, true, factor, fido_failed, true, {K, F}, 0},
        {"both wrong password", true, true, Pw::wrong, Kf::right, Key::right, true, factor, wrong, false, {K, F, D}, 1},
    };
    // clang-format on
    const Header headers[2][2] = {{f.header(false, false), f.header(false, true)},
                                  {f.header(true, false), f.header(true, true)}};
    // The two flags index the table as 0 or 1, so a row that needs a key file but no FIDO2 key
    // uses headers[1][0]. The headers are const and shared by all rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake key keeps its calls for the whole table, so a row must compare against the
        // count taken before its own unlock.
        const std::size_t calls_before = f.key->calls().size();
        const auto pw = password(c.pw);
        StepTrace trace;
        // A null pointer means that no password was given. Pw::empty instead passes a pointer to
        // an empty buffer, which unlock has to reject on its own.
        auto r = headers[c.needs_key_file][c.needs_fido].unlock(
            pw ? &*pw : nullptr, f.credentials(c.kf, c.key, c.fido_flag));
        // Steps and calls are checked ahead of the outcome, because a failed ASSERT or the
        // continue below would skip them.
        EXPECT_EQ(trace.steps, c.steps);
        EXPECT_EQ(f.key->calls().size() - calls_before, c.key_calls);
        if (!c.kind) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->suite(), Suite::aes256);
            EXPECT_EQ(r->layers().size(), 1u);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), *c.kind) << r.error().message();
        // With a start position of 0, rfind can match only at the beginning of the text, which
        // makes this a prefix test.
        if (c.prefix)
            EXPECT_EQ(r.error().detail_text().rfind(c.text, 0), 0u) << r.error().detail_text();
        else
            EXPECT_EQ(r.error().detail_text(), c.text);
    }
    // Each request went to the descriptor's relying party and credential.
    for (const auto& call : f.key->calls()) {
        EXPECT_EQ(call.rp_id, FIDO_RP_ID);
        EXPECT_EQ(call.credential_id, f.key->credential_id());
    }
}

// With Suite::none nothing supplied is looked at: a null or wrong password, a key-file path that
// does not exist and the wrong device all pass without a recorded step or a request.
TEST(HeaderUnlockTest, UnencryptedNeedsNothing) {
    Fixture f;
    const Header h = f.header(false, false, Suite::none);
    const auto wrong = password(Pw::wrong);
    // The braced list needs a single element type, so the null entry is cast; a bare nullptr would
    // not match the pointer beside it.
    for (const SecretBuffer* pw : {static_cast<const SecretBuffer*>(nullptr), &*wrong}) {
        StepTrace trace;
        auto r = h.unlock(pw, f.credentials(Kf::missing_file, Key::other, true));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->suite(), Suite::none);
        EXPECT_TRUE(r->layers().empty());
        EXPECT_TRUE(trace.steps.empty());
    }
    EXPECT_TRUE(f.other->calls().empty());
}

// A cancelled prompt must not turn into a wrong-factor error, since callers need to tell the
// user's own choice from a failed unlock. A key without hmac-secret remains factor_required, with
// a text that says why.
TEST(HeaderUnlockTest, FidoCancelAndMissingOutputKeepTheirKinds) {
    Fixture f;
    const Header h = f.header(false, true);
    const auto pw = password(Pw::right);
    f.key->fail_with(FakeFidoBackend::Failure::cancelled);
    auto r = h.unlock(&*pw, f.credentials(Kf::absent, Key::right, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
    f.key->fail_with(FakeFidoBackend::Failure::no_hmac_secret);
    r = h.unlock(&*pw, f.credentials(Kf::absent, Key::right, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::factor_required);
    EXPECT_EQ(r.error().detail_text(), "ten klucz FIDO2 nie obsluguje rozszerzenia hmac-secret");
}

// A changed reserved byte does not stop the header from being read; it is only flagged as
// noncanonical, and the refusal comes from unlock. The kind then follows what the header needs:
// wrong_password when the password is the sole secret, factor_required once a key file is
// involved.
TEST(HeaderUnlockTest, ChangedReservedByteFailsLikeAWrongCheck) {
    Fixture f;
    const auto pw = password(Pw::right);
    struct Case {
        bool key_file;
        test::Break broken;
        ErrorKind kind;
    };
    const Case cases[] = {
        {false, test::Break::header_reserved, ErrorKind::wrong_password},
        {false, test::Break::header_check, ErrorKind::wrong_password},
        {true, test::Break::header_reserved, ErrorKind::factor_required},
        {true, test::Break::header_check, ErrorKind::factor_required},
    };
    for (const Case& c : cases) {
        const Header h = f.header(c.key_file, false, Suite::aes256, c.broken);
        if (c.broken == test::Break::header_reserved) {
            EXPECT_TRUE(h.noncanonical);
        }
        // Password and key file are both right, so the refusal can come only from the altered
        // header. Where no key file is needed, the one given is ignored.
        auto r = h.unlock(&*pw, f.credentials(Kf::right, Key::no_backend, false));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
    }
}

// Restores the machine's own figure when dropped.
struct MemoryOverride {
    explicit MemoryOverride(std::uint64_t bytes) { set_available_memory_for_tests(bytes); }
    // nullopt drops the override altogether. Passing 0 would not do that: zero is itself an
    // override and stands for unknown memory.
    ~MemoryOverride() { set_available_memory_for_tests(std::nullopt); }
};

// The memory check has to run before the key file is read and before the device is asked, so that
// nobody touches a key for an unlock that cannot finish.
TEST(KdfMemoryTest, MoreThanTheMachineHasIsALimitBeforeAnyFactor) {
    Fixture f;
    const Header h = f.header(true, true);  // Argon2id with 8 KiB
    const auto pw = password(Pw::right);
    {
        // Half of what the header asks for: 8 KiB is 8192 bytes, shown as 8,0 KB, against 4096
        // bytes, shown as 4,0 KB.
        MemoryOverride low(4096);
        StepTrace trace;
        auto r = h.unlock(&*pw, f.credentials(Kf::right, Key::right, true));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::limit);
        EXPECT_EQ(
            r.error().detail_text(),
            "za mało pamięci na klucz archiwum: Argon2id wymaga 8,0 KB, dostępne jest 4,0 KB");
        EXPECT_TRUE(trace.steps.empty());
        EXPECT_TRUE(f.key->calls().empty());
    }
    {
        // The limit is inclusive: having exactly the 8192 bytes required is enough.
        MemoryOverride exact(8192);
        EXPECT_TRUE(h.unlock(&*pw, f.credentials(Kf::right, Key::right, true)));
    }
    {
        MemoryOverride unknown(0);  // availability unknown: no refusal
        EXPECT_TRUE(h.unlock(&*pw, f.credentials(Kf::right, Key::right, true)));
    }
    // The largest header value against a small machine.
    MemoryOverride low(1ull << 30);
    // The memory parameter counts KiB, so 4194304 means 4 GiB, shown as 4,0 GB against the 1 << 30
    // bytes set above. Calling the check directly needs no container with such a header.
    auto r = check_kdf_memory(KdfParams{4194304, 1, 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail_text(),
              "za mało pamięci na klucz archiwum: Argon2id wymaga 4,0 GB, dostępne jest 1,0 GB");
}

// ---- Enrolment --------------------------------------------------------------

TEST(EnrollFactorsTest, KeyFileEntryBeforeFidoEntryAndTheBlobOpensTheArchive) {
    // Follows one enrolment to its end: the entries meant for the header, the requests sent to the
    // key, the blob, and finally an unlock with the same factors.
    TempDir dir;
    test::write_file(dir / "k.key", "plik-klucz do pakowania");
    auto key = std::make_shared<FakeFidoBackend>("klucz do pakowania");
    PackOptions o;
    o.key_file = dir / "k.key";
    o.fido = true;
    o.fido_backend = key;
    o.parent_window = 77;
    auto e = enroll_factors(factor_request(o));
    ASSERT_TRUE(e) << e.error().message();

    ASSERT_EQ(e->extensions.size(), 2u);
    EXPECT_EQ(e->extensions[0].kind, static_cast<std::uint16_t>(ExtensionKind::key_file));
    // The entry says only that a key file is needed. It carries no data about the file, so a wrong
    // one is noticed after the derivation.
    EXPECT_TRUE(e->extensions[0].payload.empty());
    EXPECT_EQ(e->extensions[1].kind, static_cast<std::uint16_t>(ExtensionKind::fido2));
    // The FIDO2 entry does need a payload, because a later unlock must send the key the same
    // relying party, credential id and salt.
    auto d = FidoDescriptor::parse(e->extensions[1].payload);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->rp_id, FIDO_RP_ID);
    EXPECT_EQ(d->credential_id, key->credential_id());

    // Two touches: the new credential, then its first output for the new salt.
    ASSERT_EQ(key->calls().size(), 2u);
    EXPECT_EQ(key->calls()[0].op, FakeFidoBackend::Op::make_credential);
    EXPECT_EQ(key->calls()[1].op, FakeFidoBackend::Op::hmac_secret);
    // Were the stored salt not the one sent, the key would answer differently at unlock and the
    // archive would stay closed.
    EXPECT_EQ(key->calls()[1].salt, d->salt);

    // Rebuilds the blob by hand from its parts: 0x01, the digest, 0x02, then the key's output. The
    // order is fixed, so swapped entries would give a different blob from the same factors.
    std::string want = "\x01";
    for (auto b : sha512_of("plik-klucz do pakowania")) want += static_cast<char>(b);
    want += '\x02';
    want += key->output_for(d->salt).view();
    EXPECT_EQ(e->blob.view(), want);

    // A header written with these entries unlocks with the same factors.
    test::ContainerSpec spec;
    spec.key_file_content = "plik-klucz do pakowania";
    // The enrolled salt has to be passed in; a container built with another one would carry a
    // different descriptor and fail the comparison of extensions below.
    spec.fido = test::fake_fido_factor(*key, d->salt);
    auto reader = VolumeReader::from_memory(test::build_container(spec).bytes);
    auto h = Header::read(reader);
    ASSERT_TRUE(h);
    // Equal encoded bytes show that the builder's header holds the very entries enrolment
    // produced, which lets the unlock below vouch for them.
    auto areas = encode_extensions(e->extensions);
    ASSERT_TRUE(areas);
    EXPECT_EQ(h->extensions, *areas);
    // The fido flag is not set here: when unlocking, the header decides whether the key is asked.
    Credentials c;
    c.key_file = dir / "k.key";
    c.fido_backend = key;
    const auto pw = SecretBuffer::from_slice(std::string_view(spec.password));
    EXPECT_TRUE(h->unlock(&pw, c));
}

TEST(EnrollFactorsTest, EachFactorAloneAndFailures) {
    TempDir dir;
    test::write_file(dir / "k.key", "k");
    auto key = std::make_shared<FakeFidoBackend>();

    // Asking for no factor is a success with no entries and an empty blob, not an error.
    PackOptions none;
    auto e = enroll_factors(factor_request(none));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->extensions.empty());
    EXPECT_TRUE(e->blob.empty());

    PackOptions kf;
    kf.key_file = dir / "k.key";
    kf.fido_backend = key;  // not asked without the flag
    e = enroll_factors(factor_request(kf));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->extensions.size(), 1u);
    // One tag byte and the 64-byte digest; no FIDO2 entry is added merely because a backend is
    // present.
    EXPECT_EQ(e->blob.size(), 65u);
    EXPECT_TRUE(key->calls().empty());

    // A key file that cannot be used ends the enrolment before any touch.
    PackOptions bad;
    bad.key_file = dir / "pusty.key";
    test::write_file(dir / "pusty.key", "");
    bad.fido = true;
    bad.fido_backend = key;
    e = enroll_factors(factor_request(bad));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().detail_text(), SIZE_TEXT);
    // The same fake key serves the whole test, so an empty list here also covers the enrolments
    // above.
    EXPECT_TRUE(key->calls().empty());

    PackOptions fido;
    fido.fido = true;
    fido.fido_backend = key;
    key->fail_with(FakeFidoBackend::Failure::cancelled);
    e = enroll_factors(factor_request(fido));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ErrorKind::cancelled);

    // The flag without a backend gives unsupported, the same kind as an unlock that needs FIDO2
    // and has no backend.
    fido.fido_backend = nullptr;
    e = enroll_factors(factor_request(fido));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ErrorKind::unsupported);
}

}  // namespace
}  // namespace varlo
