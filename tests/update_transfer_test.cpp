// The update transfer, check and download against an HTTPS server on the
// loopback that stands in for the update host.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/digests.h"
#include "core/base/secret.h"
#include "core/base/util.h"
#include "core/services/update.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server.h"
#include "tests/support/update_keys.h"

#ifdef VARLO_UPDATE_TEST_SEAM

namespace varlo::update {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using test::ScopedEnv;
using test::ScopedRoute;
using test::TempDir;
using test::TlsServer;
using test::sha256_hex;
using test::upper;

// The test addresses, the certificate name and the expected messages are built from this one
// string, so they follow UPDATE_HOST when it changes.
const std::string HOST(UPDATE_HOST);

std::string url(const std::string& path) {
    return "https://" + HOST + path;
}

// Transfer errors carry this prefix. The signature and digest errors expected further down do not,
// so those tests compare them bare.
std::string transfer_text(const std::string& message) {
    return "Aktualizacja: " + message;
}

// GoogleTest builds a new fixture object for each test, so one test's authority and certificate
// are not carried into the next.
class UpdateTransferTest : public ::testing::Test {
protected:
    // Has to stay above identity: members are initialised in declaration order, and identity is
    // issued by this object.
    test::TestPki pki;
    test::Identity identity = pki.issue(HOST);

    // The server answers every request with the response for its target, 404 otherwise.
    std::unique_ptr<TlsServer> serve(std::map<std::string, HttpResponse> responses) {
        // The map is captured by value because the handler runs after serve() has returned, when
        // the parameter no longer exists. The lookup compares the whole target, query included, so
        // a key has to match exactly what the client sends.
        return std::make_unique<TlsServer>(identity, [responses](const HttpRequest& r) {
            const auto it = responses.find(r.target);
            return it != responses.end() ? it->second : HttpResponse{404, "nie ma"};
        });
    }
};

// Outcome of one transfer. body and chunks are filled as data arrives, so after a failure they
// still show what the sink had been given; chunks at 0 means the sink was never called, which an
// empty body alone would not prove.
struct Fetched {
    Status status;
    std::string body;
    int chunks = 0;
};

// Runs https_get with a sink that collects the body and checks two rules on the way: a chunk is
// never empty and never larger than HTTPS_READ_SIZE. The sink writes to a local by reference,
// which holds because the result is read only after https_get has returned.
Fetched fetch(const std::string& address, std::uint64_t cap) {
    Fetched f;
    f.status = https_get(address, cap, [&](std::span<const std::uint8_t> chunk) -> Status {
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not
        // compile in a lambda that returns Status.
        EXPECT_FALSE(chunk.empty());
        EXPECT_LE(chunk.size(), HTTPS_READ_SIZE);
        f.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        ++f.chunks;
        return {};
    });
    return f;
}

// Checks kind and full text of a transfer error. The fatal assertion protects the error() calls
// below it, but it leaves only this helper; the calling test goes on with its next line. The
// context names the table row in a failure.
void expect_error(const Status& s, const std::string& message, const std::string& context = "") {
    ASSERT_FALSE(s) << context;
    EXPECT_EQ(s.error().kind(), ErrorKind::invalid_input) << context;
    EXPECT_EQ(s.error().message(), transfer_text(message)) << context;
}

TEST_F(UpdateTransferTest, AddressesOfOtherServersAreRefusedUnsent) {
    auto server = serve({{"/m", {200, "x"}}});
    ScopedRoute route(*server, pki);
    const std::string wrong = " - aktualizacje pobieram tylko z " + HOST;
    const struct {
        std::string address;
        std::string message;
    } cases[] = {
        {"http://" + HOST + "/m", "dozwolony jest tylko adres https://"},
        {"HTTPS://" + HOST + "/m", "dozwolony jest tylko adres https://"},
        {" https://" + HOST + "/m", "dozwolony jest tylko adres https://"},
        {"https://" + HOST + ":8443/m", "niedozwolony serwer " + HOST + ":8443" + wrong},
        {"https://" + HOST + ":/m", "zly port \"\" w adresie " + HOST + ":"},
        {"https://" + HOST + ":abc/m", "zly port \"abc\" w adresie " + HOST + ":abc"},
        {"https://" + HOST + ":70000/m", "zly port \"70000\" w adresie " + HOST + ":70000"},
        {"https://" + HOST + ":99999999999999999999/m",
         "zly port \"99999999999999999999\" w adresie " + HOST + ":99999999999999999999"},
        {"https://" + HOST + ":-443/m", "zly port \"-443\" w adresie " + HOST + ":-443"},
        // A user or a password in the address is named as what is wrong,
        // and what was given is not repeated.
        {"https://user@" + HOST + "/m",
         "adres nie moze zawierac nazwy uzytkownika ani hasla (...@)"},
        {"https://user:tajne@" + HOST + "/m",
         "adres nie moze zawierac nazwy uzytkownika ani hasla (...@)"},
        {"https://" + HOST + ":443@evil.example/m",
         "adres nie moze zawierac nazwy uzytkownika ani hasla (...@)"},
        // An IPv6 address is a server like any other, with or without a port.
        {"https://[::1]/m", "niedozwolony serwer [::1]" + wrong},
        {"https://[::1]:443/m", "niedozwolony serwer [::1]:443" + wrong},
        {"https://[fe80::1%25eth0]:8443/m", "niedozwolony serwer [fe80::1%25eth0]:8443" + wrong},
        {"https://[::1/m", "niedozwolony serwer [::1" + wrong},
        {"https://[::1]:x/m", "zly port \"x\" w adresie [::1]:x"},
        {"https://" + HOST + "./m", "niedozwolony serwer " + HOST + "." + wrong},
        {"https://" + HOST + ":443:443/m", "niedozwolony serwer " + HOST + ":443:443" + wrong},
        {"https://evil.example/" + HOST + "/m", "niedozwolony serwer evil.example" + wrong},
        {"https://127.0.0.1/m", "niedozwolony serwer 127.0.0.1" + wrong},
    };
    for (const auto& c : cases) expect_error(fetch(c.address, 100).status, c.message, c.address);
    // The answer prepared for /m must stay unused: a refusal that came only after sending would
    // show up here.
    EXPECT_TRUE(server->requests().empty());
}

// The map keys are the targets as they arrive at the server, so they state the escaping rules. A
// space becomes %20, byte 01 becomes %01 and the two bytes C5 BC become %C5%BC, while an existing
// %2F is not escaped again to %252F. The part after # is sent along too. A different target would
// get a 404 and fail the status check.
TEST_F(UpdateTransferTest, RequestTargetsAndAcceptedHostForms) {
    auto server = serve({{"/m", {200, "manifest"}},
                         {"/", {200, "root"}},
                         {"/a%20b%01%C5%BC?q=1&r=%2F#frag", {200, "odd"}}});
    ScopedRoute route(*server, pki);
    // The host compares without regard to case, and the port by its number, so 0443 passes as 443.
    // An address with no path asks for "/".
    const struct {
        std::string address;
        std::string body;
    } cases[] = {
        {url("/m"), "manifest"},
        {"https://" + upper(HOST) + "/m", "manifest"},
        {"https://" + HOST + ":443/m", "manifest"},
        {"https://" + HOST + ":0443/m", "manifest"},
        {"https://" + HOST, "root"},
        {url("/a b\x01\xC5\xBC?q=1&r=%2F#frag"), "odd"},
    };
    for (const auto& c : cases) {
        const Fetched f = fetch(c.address, 100);
        ASSERT_TRUE(f.status) << c.address << ": " << f.status.error().message();
        EXPECT_EQ(f.body, c.body) << c.address;
    }
    const auto reqs = server->requests();
    // One request per address, in table order. This has to be fatal, since index 4 below relies on
    // it: it is the fifth row, the address without a path.
    ASSERT_EQ(reqs.size(), std::size(cases));
    EXPECT_EQ(reqs[4].target, "/");
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.user_agent, "Varlo-Update");
    }
}

// Success means exactly 200. Even 204 is an error, and the redirect codes 301, 302 and 308 get a
// message of their own.
TEST_F(UpdateTransferTest, StatusesOtherThan200) {
    const struct {
        int status;
        std::string message;
    } cases[] = {
        {301, "serwer przekierowuje zapytanie (kod 301) - sprawdz konfiguracje " + HOST},
        {302, "serwer przekierowuje zapytanie (kod 302) - sprawdz konfiguracje " + HOST},
        {308, "serwer przekierowuje zapytanie (kod 308) - sprawdz konfiguracje " + HOST},
        {404, "serwer zwrocil kod 404"},
        {500, "serwer zwrocil kod 500"},
        {204, "serwer zwrocil kod 204"},
    };
    for (const auto& c : cases) {
        // HTTP allows no body with 204, so that row sends none; the others send a page which must
        // not reach the sink.
        HttpResponse resp{c.status, c.status == 204 ? "" : "tresc strony bledu"};
        // Sent with all the codes, not just the redirects. The target exists and answers 200, so a
        // client that followed it would succeed and be caught by the checks below.
        resp.headers.push_back("Location: " + url("/inny"));
        auto server = serve({{"/m", resp}, {"/inny", {200, "przekierowany"}}});
        ScopedRoute route(*server, pki);
        const Fetched f = fetch(url("/m"), 1000);
        expect_error(f.status, c.message, std::to_string(c.status));
        // No byte of the answer reaches the sink, and a redirection's target is never asked for.
        EXPECT_EQ(f.chunks, 0) << c.status;
        ASSERT_EQ(server->requests().size(), 1u);
    }
}

// The cap is inclusive: 300000 bytes pass with a cap of 300000, and 300001 fail. This is tried
// with and without a declared length, because without one the client can only find the excess by
// counting what arrives.
TEST_F(UpdateTransferTest, TheCapOnTheBody) {
    const std::string body(300000, 'b');
    const std::uint64_t cap = body.size();
    for (const bool declared : {true, false}) {
        HttpResponse exact{200, body};
        exact.content_length = declared;
        HttpResponse longer{200, body + "x"};
        longer.content_length = declared;
        HttpResponse empty{200, ""};
        empty.content_length = declared;
        auto server = serve({{"/exact", exact}, {"/longer", longer}, {"/empty", empty}});
        ScopedRoute route(*server, pki);

        const Fetched ok = fetch(url("/exact"), cap);
        ASSERT_TRUE(ok.status) << ok.status.error().message();
        EXPECT_EQ(ok.body, body);

        const Fetched over = fetch(url("/longer"), cap);
        expect_error(over.status, "plik wiekszy niz dozwolony");
        // What reached the sink is a part of the body within the cap: the
        // chunk that crossed the cap was held back.
        EXPECT_LT(over.body.size(), body.size());
        EXPECT_EQ(over.body, body.substr(0, over.body.size()));

        // A cap of 0 is an ordinary limit: an empty body fits in it and succeeds without a call to
        // the sink.
        const Fetched none = fetch(url("/empty"), 0);
        EXPECT_TRUE(none.status);
        EXPECT_EQ(none.chunks, 0);
    }
}

// The server accepts the request but gives no answer, which has to end in a message different from
// the one for a failed connection.
TEST_F(UpdateTransferTest, ASilentServerTimesOut) {
    auto server = serve({{"/m", HttpResponse::none()}});
    ScopedRoute route(*server, pki, 1);
    expect_error(fetch(url("/m"), 100).status, "przekroczono czas oczekiwania na serwer");
}

// Two separate faults, one message: a certificate from the expected authority for another name,
// and one for the right name from another authority. Either check missing would let one of them
// through.
TEST_F(UpdateTransferTest, CertificatesThatDoNotProveTheHost) {
    test::TestPki other_ca;
    const test::Identity wrong_name = pki.issue("inny-serwer.example");
    const test::Identity wrong_ca = other_ca.issue(HOST);
    for (const test::Identity* id : {&wrong_name, &wrong_ca}) {
        // Built directly because serve() always presents the fixture's own identity.
        TlsServer server(*id, [](const HttpRequest&) { return HttpResponse{200, "x"}; });
        ScopedRoute route(server, pki);
        const Fetched f = fetch(url("/m"), 100);
        expect_error(f.status, "certyfikat HTTPS serwera " + HOST +
                                   " jest nieprawidlowy - polaczenie odrzucone");
        // The refusal comes during the handshake, before the request is written, so the server has
        // seen no address.
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST_F(UpdateTransferTest, NobodyListening) {
    std::uint16_t port = 0;
    {
        // This server lives only for the inner block. It provides a port number that was really in
        // use and has no listener once the block ends.
        TlsServer gone(identity, [](const HttpRequest&) { return HttpResponse{}; });
        port = gone.port();
    }
    // The two variables are set by hand, since ScopedRoute wants a server and there is none left
    // to give it.
    ScopedEnv to("VARLO_TEST_UPDATE_CONNECT_TO", "127.0.0.1:" + std::to_string(port));
    ScopedEnv ca("VARLO_TEST_UPDATE_CA", pki.ca_file().string());
    expect_error(fetch(url("/m"), 100).status, "nie mozna polaczyc sie z " + HOST);
}

// An error from the sink is passed back as it is: it keeps its io kind and its errno code and is
// not turned into a transfer message. A caller can therefore tell a full disk from a network
// fault.
TEST_F(UpdateTransferTest, ASinkErrorEndsTheTransferUnchanged) {
    auto server = serve({{"/m", {200, "abc"}}});
    ScopedRoute route(*server, pki);
    Status s = https_get(url("/m"), 100, [](std::span<const std::uint8_t>) -> Status {
        return CoreError::io_errno(ENOSPC);
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::io);
    ASSERT_NE(s.error().io_error(), nullptr);
    EXPECT_EQ(s.error().io_error()->code, ENOSPC);
}

// ---------------------------------------------------------------------------
// The check.

std::string sign(const std::string& manifest) {
    return test::sign_manifest(manifest);
}

// Both packages share one description. The digest "00" and size 1 are enough because the check
// reads these fields without downloading anything. The arguments are pasted in without JSON
// escaping, so they must hold no quotes or backslashes.
std::string manifest_text(const std::string& version, const std::string& notes = "") {
    const std::string pkg = "{\"url\":\"" + url("/p.bin") + "\",\"sha256\":\"00\",\"size\":1}";
    return "{\"version\":\"" + version + "\",\"product\":\"Varlo\",\"notes\":\"" + notes +
           "\",\"install\":" + pkg + ",\"portable\":" + pkg + "}";
}

// Versions compare part by part from the left: 0.3.99 is older than 0.4.0 although 99 is greater
// than 0, and an equal version is not newer. The signature is fetched from the manifest's address
// with .sig added.
TEST_F(UpdateTransferTest, CheckComparesASignedManifest) {
    const struct {
        std::string version;
        bool newer;
    } cases[] = {{"0.4.0", false}, {"0.4.1", true}, {"0.3.99", false}};
    for (const auto& c : cases) {
        const std::string m = manifest_text(c.version, "Nowosci.");
        auto server = serve({{"/manifest.json", {200, m}}, {"/manifest.json.sig", {200, sign(m)}}});
        ScopedRoute route(*server, pki);
        auto check = check_for_update(url("/manifest.json"));
        ASSERT_TRUE(check) << check.error().message();
        // The running build's own version, so this line and the table above have to change
        // together with it.
        EXPECT_EQ(check->current, "0.4.0");
        EXPECT_EQ(check->latest, c.version);
        EXPECT_EQ(check->notes, "Nowosci.");
        EXPECT_EQ(check->newer, c.newer) << c.version;
        EXPECT_EQ(check->manifest.install.url, url("/p.bin"));
    }
}

TEST_F(UpdateTransferTest, CheckLimitsAndTheSignatureFile) {
    std::string exact = manifest_text("0.5.0");
    // JSON allows trailing spaces, so the padded text is still a valid manifest of exactly the
    // largest size. This needs the limit to exceed the bare text, as resize would otherwise cut
    // it.
    exact.resize(MANIFEST_FETCH_LIMIT, ' ');
    const std::string over = exact + " ";
    const std::string good_sig = sign(exact);
    // The manifest's limit is MANIFEST_FETCH_LIMIT and the signature's is 1024 bytes, both
    // inclusive. Padding a signature with 1024 - size + 1 spaces gives 1025 bytes and is refused;
    // newlines up to exactly 1024 pass, so trailing white space does not spoil it. Overwriting the
    // first two characters keeps the length but breaks the format. The last row's signature is
    // well formed but covers one newline more than the manifest served, so the exact bytes count.
    const struct {
        std::string manifest;
        std::string sig;
        std::optional<std::string> message;  // none: the check passes
        // How far the check got. An oversized manifest stops it after 1 request, before the
        // signature is asked for; the other rows need both files.
        std::size_t requests;
    } cases[] = {
        {exact, good_sig, std::nullopt, 2},
        {over, sign(over), transfer_text("plik wiekszy niz dozwolony"), 1},
        {exact, good_sig + std::string(1024 - good_sig.size() + 1, ' '),
         transfer_text("plik wiekszy niz dozwolony"), 2},
        {exact, good_sig + std::string(1024 - good_sig.size(), '\n'), std::nullopt, 2},
        {exact, "\xff\xfe" + good_sig.substr(2), "zly format podpisu aktualizacji", 2},
        {exact, sign(exact + "\n"),
         "podpis aktualizacji jest nieprawidlowy - aktualizacja odrzucona", 2},
    };
    for (const auto& c : cases) {
        auto server =
            serve({{"/manifest.json", {200, c.manifest}}, {"/manifest.json.sig", {200, c.sig}}});
        ScopedRoute route(*server, pki);
        auto check = check_for_update(url("/manifest.json"));
        EXPECT_EQ(server->requests().size(), c.requests);
        if (!c.message) {
            EXPECT_TRUE(check) << check.error().message();
            continue;
        }
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().detail_text(), *c.message);
    }
}

// The last row has both a bad key and no address and expects the message about the key, so the key
// is checked first. An address of white space alone counts as not set, including the wide space
// U+3000, yet a space before a real address is not trimmed and fails as not https.
TEST_F(UpdateTransferTest, CheckRefusesBeforeTheNetwork) {
    auto server = serve({});
    ScopedRoute route(*server, pki);
    const struct {
        std::optional<std::string> key;  // none: the build's own
        std::string address;
        std::string message;
    } cases[] = {
        {std::nullopt, "", "nie ustawiono adresu serwera aktualizacji"},
        {std::nullopt, "   ", "nie ustawiono adresu serwera aktualizacji"},
        {std::nullopt, "\u3000\t", "nie ustawiono adresu serwera aktualizacji"},
        {std::nullopt, " " + url("/manifest.json"), "dozwolony jest tylko adres https://"},
        {"", url("/manifest.json"), "ta kompilacja nie ma klucza publicznego wydan (update_key.pub)"},
        {"00", url("/manifest.json"), "ta kompilacja nie ma klucza publicznego wydan (update_key.pub)"},
        {"0200000000000000000000000000000000000000000000000000000000000000", "",
         "ta kompilacja nie ma klucza publicznego wydan (update_key.pub)"},
    };
    for (const auto& c : cases) {
        // Lives for one row only, so a key set by one row is gone before the next. Rows without a
        // key leave the variable untouched.
        std::optional<ScopedEnv> key;
        if (c.key) key.emplace("VARLO_TEST_RELEASE_KEY", *c.key);
        auto check = check_for_update(c.address);
        ASSERT_FALSE(check) << c.address;
        EXPECT_EQ(check.error().kind(), ErrorKind::invalid_input);
        EXPECT_EQ(check.error().message(), transfer_text(c.message)) << c.address;
    }
    EXPECT_TRUE(server->requests().empty());
}

// ---------------------------------------------------------------------------
// The download.

class UpdateDownloadTest : public UpdateTransferTest {
protected:
    // Declared before cache_env, which takes its path; on the way out the variable is therefore
    // released before the directory.
    TempDir cache;
    ScopedEnv cache_env{"XDG_CACHE_HOME", cache.path().string()};
    fs::path folder() const { return cache / "Varlo-aktualizacja"; }
    // Sorted because a directory is listed in no fixed order. The iterator throws if the folder
    // does not exist, so call this only once a download has got as far as creating it.
    std::vector<std::string> files_in_folder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(UpdateDownloadTest, AVerifiedPackageTakesItsName) {
    const std::string data = "pakiet instalacyjny\x7f\x00\x01" + std::string(100000, 'p');
    auto server = serve({{"/pliki/varlo-0.5.0.bin", {200, data}}, {"/pliki/", {200, data}}});
    ScopedRoute route(*server, pki);
    // The stated digest is in upper case here, so the comparison has to ignore case.
    const std::string upper_sha = upper(sha256_hex(data));

    // The file is named after the last part of the address. "/pliki/" ends in an empty part and
    // falls back to varlo-update.bin.
    for (const auto& [address, name] : {std::pair{url("/pliki/varlo-0.5.0.bin"), "varlo-0.5.0.bin"},
                                        std::pair{url("/pliki/"), "varlo-update.bin"}}) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
        const Package pkg{address, upper_sha, data.size()};
        auto path = download_package(pkg, [&](std::uint64_t d, std::uint64_t s) {
            progress.emplace_back(d, s);
        });
        ASSERT_TRUE(path) << path.error().message();
        EXPECT_EQ(*path, folder() / name);
        EXPECT_EQ(test::read_file(*path), data);
        ASSERT_FALSE(progress.empty());
        // The last report has to be the full size out of the full size, so that a progress display
        // ends at 100%.
        EXPECT_EQ(progress.back(), std::pair(std::uint64_t{data.size()}, std::uint64_t{data.size()}));
    }
    // An exact list, so a temporary file left behind by either download would fail it.
    EXPECT_EQ(files_in_folder(), (std::vector<std::string>{"varlo-0.5.0.bin", "varlo-update.bin"}));
    // The folder is the user's alone.
    struct stat st {};
    // lstat looks at the entry itself, so a link in the folder's place would not pass on its
    // target's mode. The mask keeps the setuid, setgid and sticky bits as well, which must be
    // clear too.
    ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A second download of the same package replaces the first.
    const std::string next = data + "2";
    // The new content is one byte longer and has its own digest, so leaving the old file in place
    // would fail the final comparison. The empty callback shows that progress reports are
    // optional.
    auto server2 = serve({{"/pliki/varlo-0.5.0.bin", {200, next}}});
    ScopedRoute route2(*server2, pki);
    auto again = download_package({url("/pliki/varlo-0.5.0.bin"), sha256_hex(next), next.size()}, {});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(test::read_file(*again), next);
}

TEST_F(UpdateDownloadTest, AWrongPackageLeavesNothing) {
    const std::string data(5000, 'd');
    auto server = serve({{"/p.bin", {200, data}}});
    ScopedRoute route(*server, pki);
    const std::string digest_message =
        "pobrany plik ma inna sume SHA-256 niz podpisany opis - odrzucony";
    // The stated size serves as the cap of the transfer. With 5000 bytes served, a stated 4999
    // fails while receiving, as too large. A stated 5001 lets the short body through, and it is
    // the digest that rejects it, with the kind tampered.
    const struct {
        Package pkg;
        ErrorKind kind;
        std::string message;
    } cases[] = {
        // The server sends one byte less than stated.
        {{url("/p.bin"), sha256_hex(data + "d"), data.size() + 1}, ErrorKind::tampered, digest_message},
        {{url("/p.bin"), sha256_hex(data.substr(1)), data.size() - 1}, ErrorKind::invalid_input,
         transfer_text("plik wiekszy niz dozwolony")},
        {{url("/p.bin"), sha256_hex(data + "x"), data.size()}, ErrorKind::tampered, digest_message},
        {{url("/brak.bin"), sha256_hex(data), data.size()}, ErrorKind::invalid_input,
         transfer_text("serwer zwrocil kod 404")},
    };
    for (const auto& c : cases) {
        auto path = download_package(c.pkg, {});
        ASSERT_FALSE(path) << c.message;
        EXPECT_EQ(path.error().kind(), c.kind);
        EXPECT_EQ(path.error().detail_text(), c.message);
        // The folder itself exists even after a failure, but neither a partial nor a rejected file
        // may stay in it.
        EXPECT_TRUE(files_in_folder().empty());
    }
}

TEST_F(UpdateDownloadTest, RefusalsBeforeTheTransfer) {
    auto server = serve({});
    ScopedRoute route(*server, pki);
    // Over 512 MiB: refused before the folder exists.
    auto big = download_package({url("/p.bin"), "00", MAX_UPDATE_PACKAGE + 1}, {});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), transfer_text("paczka jest za duza"));
    EXPECT_FALSE(fs::exists(folder()));
    // Exactly 512 MiB is allowed to start (the server then has no such file).
    auto limit = download_package({url("/p.bin"), "00", MAX_UPDATE_PACKAGE}, {});
    ASSERT_FALSE(limit);
    EXPECT_EQ(limit.error().message(), transfer_text("serwer zwrocil kod 404"));
    EXPECT_EQ(server->requests().size(), 1u);
    // A query in the last part names no file that may be made.
    for (const char* path : {"/p.bin?x=1", "/CON", "/a:b"}) {
        // CON is a reserved device name on Windows and a colon is not allowed in file names there.
        // Both are refused on this platform as well, where the file system would accept them.
        auto q = download_package({url(path), "00", 1}, {});
        ASSERT_FALSE(q) << path;
        EXPECT_EQ(q.error().message(), transfer_text("niedozwolona nazwa pliku")) << path;
    }
    // Still the single request from the size limit case, so a bad name is refused before anything
    // is sent.
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(UpdateDownloadTest, LinksAreNeverFollowed) {
    const std::string data = "pakiet";
    auto server = serve({{"/p.bin", {200, data}}});
    ScopedRoute route(*server, pki);
    TempDir elsewhere;
    test::write_file(elsewhere / "cel", "nie ruszac");
    fs::create_directories(folder());
    // The link sits exactly where the package will go. Writing through it would overwrite "cel";
    // the download has to replace the link with a regular file instead.
    fs::create_symlink(elsewhere / "cel", folder() / "p.bin");
    auto path = download_package({url("/p.bin"), sha256_hex(data), data.size()}, {});
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_FALSE(fs::is_symlink(*path));
    EXPECT_EQ(test::read_file(*path), data);
    EXPECT_EQ(test::read_file(elsewhere / "cel"), "nie ruszac");

    // A download folder that is a link to somewhere else is not used.
    fs::remove_all(folder());
    fs::create_directory_symlink(elsewhere.path(), folder());
    auto refused = download_package({url("/p.bin"), sha256_hex(data), data.size()}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::io);
    // Checked in the link's target, because a download that went through the linked folder would
    // have put the file there.
    EXPECT_FALSE(fs::exists(elsewhere / "p.bin"));
}

}  // namespace
}  // namespace varlo::update

#endif  // VARLO_UPDATE_TEST_SEAM
