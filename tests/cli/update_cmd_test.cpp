// varlo-cli update run as a process against the tests' HTTPS server: check,
// apply for an installed and a portable copy, and the publisher's keygen and
// sign.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util.h"
#include "core/jobs/checksums.h"
#include "core/jobs/pack.h"
#include "core/services/update.h"
#include "tests/cli/run_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server.h"
#include "tests/support/update_keys.h"

#ifdef VARLO_UPDATE_TEST_SEAM

namespace varlo {
namespace {

namespace fs = std::filesystem;
using test::HttpRequest;
using test::HttpResponse;
using test::read_file;
using test::run_cli;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

const std::string HOST(UPDATE_HOST);

// The path must begin with a slash, because the host is joined to it without one.
std::string url(const std::string& path) {
    return "https://" + HOST + path;
}

using test::sha256_hex;
using test::upper;

std::string test_private_key() {
    return test::release_private_key();
}

// The signature covers the exact bytes of the text, including its final line feed, so a manifest
// must be served exactly as it was signed.
std::string sign(const std::string& text) {
    return test::sign_manifest(text);
}

// The sum and the size are those of the data given here, not of what the server will send. A test
// can therefore promise one content and serve another to provoke a refusal.
std::string package_json(const std::string& path, const std::string& data) {
    return "{\"url\":\"" + url(path) + "\",\"sha256\":\"" + sha256_hex(data) +
           "\",\"size\":" + std::to_string(data.size()) + "}";
}

// The pieces are pasted in without escaping: the version and the notes must not contain quotes or
// backslashes, and both packages must already be JSON objects.
std::string manifest(const std::string& version, const std::string& notes,
                     const std::string& install, const std::string& portable) {
    return "{\"version\":\"" + version + "\",\"product\":\"Varlo\",\"notes\":\"" + notes +
           "\",\"install\":" + install + ",\"portable\":" + portable + "}\n";
}

// Gives the permission bits without the file type. It looks at a link itself instead of following
// it, and a missing path gives 0 because the structure starts zeroed.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The line for the test process itself. A child inherits this setting, so a program started
// without further restriction prints the same line. The result is empty if the kernel does not
// report one.
std::string no_new_privs_line() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("NoNewPrivs:")) return line;
    return {};
}

// The update host's files, a private cache and an empty data folder for the
// varlo-cli processes of one test.
class UpdateCommandTest : public ::testing::Test {
protected:
    // The order of the members matters. The identity is issued by the PKI above it, and each
    // environment variable takes its value from a folder declared earlier. Destruction runs
    // backwards, so the route goes before the server, and the server before the map that its
    // handler reads.
    test::TestPki pki;
    test::Identity identity = pki.issue(HOST);
    TempDir cache;
    TempDir data;
    ScopedEnv cache_env{"XDG_CACHE_HOME", cache.path().string()};
    ScopedEnv data_env{"APPDATA", data.path().string()};
    // Maps a request target, such as /manifest.json, to the body to be served.
    std::map<std::string, std::string> files;
    std::unique_ptr<test::TlsServer> server;
    std::optional<test::ScopedRoute> route;

    // Stores the manifest and, under the same path with .sig added, its signature, which is where
    // the client looks for it. The default path is the one the client asks for when no address is
    // configured.
    void publish(const std::string& manifest_text, const std::string& path = "/manifest.json") {
        files[path] = manifest_text;
        files[path + ".sig"] = sign(manifest_text);
    }
    void start() {
        // The target must match a key of the map exactly; anything else is answered with 404 and
        // an empty body. Requests made by a test are therefore limited to what it has put into the
        // map.
        server = std::make_unique<test::TlsServer>(identity, [this](const HttpRequest& r) {
            const auto it = files.find(r.target);
            return it != files.end() ? HttpResponse{200, it->second} : HttpResponse{404, ""};
        });
        route.emplace(*server, pki);
    }
    fs::path downloads() const { return cache / "Varlo-aktualizacja"; }
    // Gives bare file names. A folder that was never created counts as empty. The order of a
    // directory listing is unspecified, so the tests compare the result with one name at most.
    std::vector<std::string> downloaded() const {
        std::vector<std::string> names;
        if (fs::exists(downloads()))
            for (const auto& e : fs::directory_iterator(downloads())) names.push_back(e.path().filename());
        return names;
    }
};

const std::string USAGE_ERROR = "\nBlad: Uzycie: update check|apply|keygen|sign\n";

// No server is started, so each of these refusals has to come before any network access. The
// subcommand is matched case-sensitively: Check and CHECK get the same usage message as an unknown
// word.
TEST_F(UpdateCommandTest, SubcommandsAndMissingWords) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"update"}, USAGE_ERROR},
        {{"update", "Check"}, USAGE_ERROR},
        {{"update", "install"}, USAGE_ERROR},
        {{"update", "CHECK", "--url", url("/manifest.json")}, USAGE_ERROR},
        {{"update", "keygen"}, "\nBlad: Podaj folder na klucze.\n"},
        {{"update", "sign"}, "\nBlad: Podaj manifest.json.\n"},
        {{"update", "sign", "manifest.json"}, "\nBlad: Podaj --key PLIK (klucz prywatny).\n"},
    };
    for (const auto& c : cases) {
        const auto run = run_cli(c.args);
        EXPECT_EQ(run.exit_code, 1) << c.args[1];
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

TEST_F(UpdateCommandTest, CheckReportsInTextAndJson) {
    // The package is never served: check only needs the manifest, and apply stops when the version
    // is not newer.
    const std::string pkg = package_json("/p.bin", "x");
    // The program under test reports itself as 0.4.0, so these manifests offer a newer version
    // with and without notes and then the same version. The last, 0.4.1, lies at the default path
    // and can be told apart from the others by its number.
    publish(manifest("0.5.0", "Poprawki bledow.", pkg, pkg), "/nowa.json");
    publish(manifest("0.5.0", "", pkg, pkg), "/bez-notatek.json");
    publish(manifest("0.4.0", "", pkg, pkg), "/ta-sama.json");
    publish(manifest("0.4.1", "", pkg, pkg));
    start();
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"update", "check", "--url", url("/nowa.json")},
         "Dostepna nowa wersja 0.5.0 (masz 0.4.0).\nPoprawki bledow.\n"},
        {{"update", "check", "--url", url("/bez-notatek.json")},
         "Dostepna nowa wersja 0.5.0 (masz 0.4.0).\n"},
        {{"update", "check", "--url", url("/ta-sama.json")}, "Masz najnowsza wersje (0.4.0).\n"},
        // apply offers nothing to install when the version is not newer.
        {{"update", "apply", "--url", url("/ta-sama.json")}, "Masz najnowsza wersje (0.4.0).\n"},
        {{"update", "check", "--url", url("/nowa.json"), "--json"},
         "{\"check\":{\"current\":\"0.4.0\",\"latest\":\"0.5.0\",\"newer\":true,\"notes\":"
         "\"Poprawki bledow.\"},\"command\":\"update\",\"event\":\"result\",\"ok\":true}\n"},
        // Without --url and without a settings file: the default address.
        {{"update", "check"}, "Dostepna nowa wersja 0.4.1 (masz 0.4.0).\n"},
    };
    for (const auto& c : cases) {
        const auto run = run_cli(c.args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
    // The last request of the last case is for the signature of the default manifest, so the
    // manifest was fetched before it and no package was requested after it.
    EXPECT_EQ(server->requests().back().target, "/manifest.json.sig");
    EXPECT_TRUE(downloaded().empty());
}

TEST_F(UpdateCommandTest, CheckFailures) {
    // The packages are empty objects and would not pass as a description, yet the expected error
    // is about the signature. This fixes the order: the signature is checked before the content is
    // used.
    files["/zly.json"] = manifest("0.5.0", "", "{}", "{}");
    // The right length for a signature, 128 digits, but not a valid one, so it gets as far as the
    // verification.
    files["/zly.json.sig"] = std::string(128, '0');
    start();
    // An empty --url counts as an address that was given: it is an error and does not fall back to
    // the default. A bad signature has exit code 3, while the address errors and the 404 have 1.
    const struct {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{"update", "check", "--url", ""},
         1,
         "\nBlad: Aktualizacja: nie ustawiono adresu serwera aktualizacji\n"},
        {{"update", "apply", "--url", "http://" + HOST + "/m"},
         1,
         "\nBlad: Aktualizacja: dozwolony jest tylko adres https://\n"},
        {{"update", "check", "--url", url("/brak.json")},
         1,
         "\nBlad: Aktualizacja: serwer zwrocil kod 404\n"},
        {{"update", "check", "--url", url("/zly.json")},
         3,
         "\nBlad: Naruszona integralność archiwum: podpis aktualizacji jest nieprawidlowy - "
         "aktualizacja odrzucona\n"},
    };
    for (const auto& c : cases) {
        const auto run = run_cli(c.args);
        EXPECT_EQ(run.exit_code, c.code) << c.args[3];
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
    // In JSON mode an error goes to standard output as an object with a code, and standard error
    // stays empty.
    const auto json = run_cli({"update", "check", "--url", "", "--json"});
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(nlohmann::json::parse(json.out)["code"], "invalid_input");
}

// The settings file is read only when the command line names no address.
TEST_F(UpdateCommandTest, SettingsGiveTheAddressWhenTheCommandLineDoesNot) {
    const std::string pkg = package_json("/p.bin", "x");
    publish(manifest("0.5.0", "Z ustawien.", pkg, pkg), "/z-ustawien.json");
    start();
    const fs::path settings = data / "Varlo/ustawienia.json";
    write_file(settings, "{\"update_url\": \"" + url("/z-ustawien.json") + "\"}");
    // Non-blocking, so that asking for events returns at once when there are none; closed on exec,
    // so that varlo-cli does not inherit the descriptor.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is added after the file was written, otherwise the test's own opening of the file
    // would be reported.
    ASSERT_GE(::inotify_add_watch(watch, settings.c_str(), IN_OPEN), 0);
    // Tells whether the settings file was opened since the last call. Reading takes the pending
    // events out of the queue, so each answer covers only the run just before it.
    auto opened = [&] {
        char buf[4096];
        return ::read(watch, buf, sizeof buf) > 0;
    };

    // An empty address on the command line is still an address, so the settings must stay unread
    // even though they hold a usable one.
    const auto blank = run_cli({"update", "check", "--url", ""});
    EXPECT_EQ(blank.exit_code, 1);
    EXPECT_EQ(blank.err, "\nBlad: Aktualizacja: nie ustawiono adresu serwera aktualizacji\n");
    EXPECT_FALSE(opened());

    const auto from_settings = run_cli({"update", "check"});
    EXPECT_EQ(from_settings.exit_code, 0) << from_settings.err;
    EXPECT_EQ(from_settings.out, "Dostepna nowa wersja 0.5.0 (masz 0.4.0).\nZ ustawien.\n");
    // Shows that the watch does work, which gives the earlier negative answer its meaning.
    EXPECT_TRUE(opened());
    ::close(watch);
}

// The installer stands for any program: it tells what it was started with.
const std::string INSTALLER =
    "#!/bin/sh\n"
    "echo \"args=$#\"\n"
    "echo \"pwd=$(pwd)\"\n"
    "grep NoNewPrivs /proc/self/status\n";

TEST_F(UpdateCommandTest, ApplyStartsTheInstallerOfAnInstalledCopy) {
    // Both packages are described, but only the installer is served: a copy without the portable
    // marker must choose that one.
    publish(manifest("0.5.0", "", package_json("/pliki/instalator.sh", INSTALLER),
                     package_json("/pliki/p.varlo", "x")));
    files["/pliki/instalator.sh"] = INSTALLER;
    start();
    // The installer inherits standard output: run_cli reads it to its end.
    const auto run = run_cli({"update", "apply", "--url", url("/manifest.json")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The downloaded file keeps the last part of the address as its name.
    const fs::path installer = downloads() / "instalator.sh";
    // After the two lines of varlo-cli come those of the installer: it was started without
    // arguments, in the folder of the caller and not in the download folder, and with the same
    // privilege setting as this test process.
    EXPECT_EQ(run.out, "Dostepna nowa wersja 0.5.0 (masz 0.4.0).\n"
                       "Uruchamiam instalator: " + installer.string() + "\n"
                       "args=0\n"
                       "pwd=" + fs::current_path().string() + "\n" +
                       no_new_privs_line() + "\n");
    // If the test process were already restricted, its children would be too and the comparison
    // above would prove nothing. Zero here means that the installer really was able to ask for
    // elevated rights.
    EXPECT_EQ(no_new_privs_line(), "NoNewPrivs:\t0");
    const std::string size = format_size(INSTALLER.size());
    // The script is small enough for a single progress update. It starts with a carriage return so
    // that a later one would overwrite it, and the line feed closes the line before the installer
    // prints.
    EXPECT_EQ(run.err, "\rPobieranie " + size + " / " + size + "   \n");
    EXPECT_EQ(read_file(installer), INSTALLER);
    // The file needs the execute bit to be started, and nobody but its owner has access to it.
    EXPECT_EQ(mode_of(installer), 0700u);

    // Every other command runs without the right to gain privileges.
    const auto info = run_cli({"info", "--json"});
    EXPECT_EQ(nlohmann::json::parse(info.out)["hardening"][0],
              "zakaz zdobywania nowych uprawnień (no_new_privs)");
}

TEST_F(UpdateCommandTest, ApplyRefusesOrKeepsWhatItCannotUse) {
    const std::string not_a_program = "to nie jest program\n";
    // The promised text and the served one differ only in letter case. Both are 10 bytes long, so
    // the size agrees and the SHA-256 sum alone can reject the download.
    publish(manifest("0.5.0", "", package_json("/zla-suma.bin", "inne bajty"),
                     package_json("/p.varlo", "x")),
            "/zla-suma.json");
    files["/zla-suma.bin"] = "INNE BAJTY";
    // Here the sum and the size are right, but the content is plain text without an interpreter
    // line, so the system refuses to execute it.
    publish(manifest("0.5.0", "", package_json("/dane.bin", not_a_program),
                     package_json("/p.varlo", "x")),
            "/nie-program.json");
    files["/dane.bin"] = not_a_program;
    start();

    const auto bad = run_cli({"update", "apply", "--url", url("/zla-suma.json"), "--json"});
    EXPECT_EQ(bad.exit_code, 3);
    EXPECT_EQ(nlohmann::json::parse(test::lines_of(bad.out).back())["message"],
              "Naruszona integralność archiwum: pobrany plik ma inna sume SHA-256 niz podpisany "
              "opis - odrzucony");
    EXPECT_EQ(bad.err, "");
    // A file that fails its checksum must not remain on disk under its final name or any other.
    EXPECT_TRUE(downloaded().empty());

    const auto run = run_cli({"update", "apply", "--url", url("/nie-program.json")});
    EXPECT_EQ(run.exit_code, 5);
    // The progress line comes first on standard error, so only the end is compared. The text for
    // the error number is taken from the program's own error type.
    EXPECT_TRUE(run.err.ends_with("\nBlad: Błąd odczytu/zapisu: " +
                                  CoreError::io_errno(ENOEXEC).io_error()->text() + "\n"))
        << run.err;
    // A verified download is kept even though it could not be started. The rejected file of the
    // first run is still absent.
    EXPECT_EQ(downloaded(), std::vector<std::string>{"dane.bin"});
    EXPECT_EQ(read_file(downloads() / "dane.bin"), not_a_program);
}

// A portable copy of varlo-cli: the program beside the portable marker.
class PortableCommandTest : public UpdateCommandTest {
protected:
    // Beside the build, so the copy can be a hard link.
    TempDir folder{VARLO_BINARY_DIR};
    // Declared after the folder because its value is built from it.
    fs::path program = folder / "varlo-cli";
    TempDir work;

    // Lays out a portable installation in use: the program, the empty marker file, a licence that
    // an update should replace and a settings file that it must leave alone.
    void SetUp() override {
        std::error_code ec;
        // A link avoids copying the program, with a copy as the fallback. Linked, it shares its
        // content with the file in the build folder, so the update has to move the old program
        // aside; writing into it would change the build itself.
        fs::create_hard_link(VARLO_BINARY_DIR "/bin/varlo-cli", program, ec);
        if (ec) fs::copy_file(VARLO_BINARY_DIR "/bin/varlo-cli", program);
        write_file(folder / "varlo.portable", "");
        write_file(folder / "LICENSE", "stara licencja");
        write_file(folder / "Varlo-dane/ustawienia.json", "{}");
    }

    // Runs the copy in the test folder, so that the program finds the portable marker beside
    // itself.
    test::CliRun run_copy(const std::vector<std::string>& args) const {
        test::CliRunOptions o;
        o.program = program.string();
        return run_cli(args, o);
    }

    // Packs the inputs in this process and returns the bytes of the archive, from which the
    // manifest takes its sum and size. The archive is written to the work folder, so the inputs
    // must not include that folder as a whole.
    std::string pack(const std::vector<fs::path>& inputs, const std::string& name) {
        PackOptions o;
        o.level = Level::fast;
        o.threads = 2;
        o.block_size = 65536;
        const CancelFlag never{false};
        const fs::path out = work / name;
        auto r = pack_archive(inputs, out, o, {}, never);
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded here and the function carries on.
        EXPECT_TRUE(r) << r.error().message();
        return read_file(out);
    }
};

TEST_F(PortableCommandTest, ApplyCopiesThePackageOverItsOwnFolder) {
    // The new program is a script, so that running it afterwards shows at once whether the
    // replacement took place.
    write_file(work / "Varlo/varlo-cli", "#!/bin/sh\necho nowy varlo-cli\n");
    write_file(work / "Varlo/LICENSE", "nowa licencja");
    // The package brings a data folder of its own, in two spellings. Neither may be copied: on a
    // file system that ignores case, the second would land in the user's folder as well.
    write_file(work / "Varlo/Varlo-dane/ustawienia.json", "{\"obce\":1}");
    write_file(work / "Varlo/varlo-dane/skarbiec", "obcy");
    const std::string package = pack({work / "Varlo"}, "p.varlo");
    files["/p.varlo"] = package;
    publish(manifest("0.5.0", "", package_json("/i.bin", "x"), package_json("/p.varlo", package)));
    start();

    const auto run = run_copy({"update", "apply", "--url", url("/manifest.json")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Two of the four packed files are counted, the program and the licence; the two in the data
    // folders are left out.
    EXPECT_EQ(run.out, "Dostepna nowa wersja 0.5.0 (masz 0.4.0).\n"
                       "Zaktualizowano 2 plikow. Uruchom Varlo ponownie.\n");
    EXPECT_EQ(read_file(folder / "LICENSE"), "nowa licencja");
    // A replaced file is kept beside the new one with ..old added to its name.
    EXPECT_EQ(read_file(folder / "LICENSE..old"), "stara licencja");
    EXPECT_EQ(read_file(folder / "Varlo-dane/ustawienia.json"), "{}");
    EXPECT_FALSE(fs::exists(folder / "varlo-dane"));
    // The running program moved aside; its successor took its name and its permissions.
    EXPECT_EQ(fs::file_size(folder / "varlo-cli..old"), fs::file_size(VARLO_BINARY_DIR "/bin/varlo-cli"));
    EXPECT_EQ(mode_of(program), mode_of(VARLO_BINARY_DIR "/bin/varlo-cli"));
    // Starting the same path again works only if the new file has both the name and the execute
    // permission of the old one.
    const auto next = run_copy({});
    EXPECT_EQ(next.out, "nowy varlo-cli\n");
}

TEST_F(PortableCommandTest, APackageWithoutAProgramFolder) {
    // The licence is packed directly, so it lies at the top of the archive and not inside a
    // program folder.
    write_file(work / "LICENSE", "nowa licencja");
    const std::string package = pack({work / "LICENSE"}, "p.varlo");
    files["/p.varlo"] = package;
    publish(manifest("0.5.0", "", package_json("/i.bin", "x"), package_json("/p.varlo", package)));
    start();
    const auto run = run_copy({"update", "apply", "--url", url("/manifest.json")});
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_TRUE(run.err.ends_with(
        "\nBlad: Archiwum jest uszkodzone: paczka Portable nie ma folderu programu\n"))
        << run.err;
    // The package is rejected before a single file is copied, although it holds a newer file of
    // this very name. The download itself stays in the cache.
    EXPECT_EQ(read_file(folder / "LICENSE"), "stara licencja");
    EXPECT_EQ(downloaded(), std::vector<std::string>{"p.varlo"});
}

// ---------------------------------------------------------------------------
// Publisher tools.

TEST(UpdatePublisherTest, KeygenNeverReplacesAPrivateKey) {
    TempDir t;
    // None of these nested folders exists yet; keygen has to create them all.
    const fs::path dir = t / "a/b/klucze";
    const auto first = run_cli({"update", "keygen", dir.string()});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const fs::path priv = dir / "varlo-update-private.key";
    const fs::path pub = dir / "update_key.pub";
    // The files as the folder was given, and the public key's place in the
    // source tree, never the tree this program was built from.
    EXPECT_EQ(first.out, "Klucz prywatny: " + priv.string() +
                             " - trzymaj go poza repozytorium i serwerem.\nKlucz publiczny: " +
                             pub.string() + " - skopiuj do core/update_key.pub i przebuduj.\n");
    EXPECT_EQ(first.out.find(VARLO_SOURCE_DIR), std::string::npos);
    EXPECT_EQ(mode_of(priv), 0600u);
    const std::string priv_text = read_file(priv);
    const std::string pub_text = read_file(pub);
    // 32 bytes written as 64 hexadecimal digits, with no line feed after them.
    EXPECT_EQ(priv_text.size(), 64u);
    // The two files must belong together: the public key worked out from the private text is the
    // one that was saved.
    EXPECT_EQ(*update::public_key_from_private(priv_text), pub_text);

    // A second run in the same folder must fail and leave both files as they were, because a lost
    // private key could not be recovered.
    const auto second = run_cli({"update", "keygen", dir.string()});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "\nBlad: " + priv.string() + " juz istnieje - nie nadpisuje klucza.\n");
    EXPECT_EQ(read_file(priv), priv_text);
    EXPECT_EQ(read_file(pub), pub_text);

    // A public key without its private key is replaced.
    fs::remove(priv);
    ASSERT_EQ(run_cli({"update", "keygen", dir.string()}).exit_code, 0);
    // A different public key shows that a new pair was made and that the old public file was
    // overwritten.
    EXPECT_NE(read_file(pub), pub_text);
    // Not even a link that leads nowhere is written through.
    const fs::path other = t / "inne";
    fs::create_directories(other);
    // The target of the link does not exist, so a check that follows links would report the name
    // as free. The refusal therefore has to depend on the link itself.
    fs::create_symlink(t / "cel", other / "varlo-update-private.key");
    const auto linked = run_cli({"update", "keygen", other.string()});
    EXPECT_EQ(linked.exit_code, 1);
    EXPECT_FALSE(fs::exists(t / "cel"));
    // The public key must not be written when the private one is refused, or the folder would hold
    // half a pair.
    EXPECT_FALSE(fs::exists(other / "update_key.pub"));
}

TEST(UpdatePublisherTest, KeygenNamesItsFilesAsGivenAndWhereItFailed) {
    TempDir t;
    test::CliRunOptions here;
    // The working folder applies to the child process, so the relative paths below are resolved
    // inside the temporary folder.
    here.cwd = t.path().string();
    const auto made = run_cli({"update", "keygen", "klucze"}, here);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.out,
              "Klucz prywatny: klucze/varlo-update-private.key - trzymaj go poza repozytorium i "
              "serwerem.\nKlucz publiczny: klucze/update_key.pub - skopiuj do core/update_key.pub "
              "i przebuduj.\n");
    // An ordinary file stands where a parent folder is needed, so creating the folder beneath it
    // fails. The message must name the path as it was typed; the system's own wording after it is
    // left open.
    write_file(t / "plik", "x");
    const auto failed = run_cli({"update", "keygen", "plik/klucze"}, here);
    EXPECT_EQ(failed.exit_code, 5);
    EXPECT_EQ(failed.out, "");
    EXPECT_TRUE(failed.err.starts_with("\nBlad: Błąd odczytu/zapisu: plik/klucze: ")) << failed.err;
}

TEST(UpdatePublisherTest, SignChecksKeyAndAddressesFirst) {
    TempDir t;
    const std::string prefix = "https://" + HOST + "/";
    const std::string upper_host = upper(HOST);
    // Builds a manifest from the two package addresses. The sum of two digits is accepted in the
    // cases that succeed, so sign does not check its length, and neither does it insist on the
    // product name.
    auto with_urls = [&](const std::string& install, const std::string& portable,
                         const std::string& product = "Varlo") {
        return "{\"version\":\"0.5.0\",\"product\":\"" + product + "\",\"install\":{\"url\":\"" +
               install + "\",\"sha256\":\"00\",\"size\":1},\"portable\":{\"url\":\"" + portable +
               "\",\"sha256\":\"00\",\"size\":1}}\n";
    };
    const std::string good = with_urls(prefix + "i.bin", prefix + "p.varlo");
    const std::string upper_key = upper(test_private_key());
    // Key texts around the 64 digits expected: with a line feed, with leading blanks and capitals,
    // one digit short, two digits too long, and one of the right length that belongs to no
    // matching public key.
    write_file(t / "klucz.key", test_private_key() + "\n");
    write_file(t / "KLUCZ.key", "  " + upper_key);
    write_file(t / "krotki.key", test_private_key().substr(0, 63));
    write_file(t / "dlugi.key", test_private_key() + "00");
    write_file(t / "obcy.key", std::string(64, '7'));
    // Addresses are compared as text with the prefix, so a host in capitals or a plain http
    // address is refused. The slash that ends the prefix stops a longer host that merely begins
    // with the right one. The error is compared from its start only, so the last two rows leave
    // the details open.
    const struct {
        std::string manifest;
        std::string key;
        int code;
        std::string err;
    } cases[] = {
        {good, "klucz.key", 0, ""},
        {good, "KLUCZ.key", 0, ""},
        {with_urls(prefix + "i.bin", prefix + "p.varlo", "Inny"), "klucz.key", 0, ""},
        {good, "krotki.key", 1, "\nBlad: zly klucz prywatny\n"},
        {good, "dlugi.key", 1, "\nBlad: zly klucz prywatny\n"},
        {good, "obcy.key", 1,
         "\nBlad: Ten klucz prywatny nie pasuje do klucza publicznego w tej kompilacji "
         "(update_key.pub).\n"},
        {with_urls("https://" + upper_host + "/i.bin", prefix + "p.varlo"), "klucz.key", 1,
         "\nBlad: Adresy paczek musza byc na " + prefix + "\n"},
        {with_urls(prefix + "i.bin", "http://" + HOST + "/p.varlo"), "klucz.key", 1,
         "\nBlad: Adresy paczek musza byc na " + prefix + "\n"},
        {with_urls(prefix + "i.bin", "https://" + HOST + ".evil.example/p"), "klucz.key", 1,
         "\nBlad: Adresy paczek musza byc na " + prefix + "\n"},
        {"{\"version\":\"0.5.0\"}", "klucz.key", 1, "\nBlad: manifest.json: missing field"},
        {good, "brak.key", 5, "\nBlad: Błąd odczytu/zapisu: "},
    };
    std::optional<std::string> first_sig;
    for (const auto& c : cases) {
        write_file(t / "m.json", c.manifest);
        // Removes the signature of the previous row, so that a file found after the run was made
        // by that run.
        fs::remove(t / "m.json.sig");
        const auto run =
            run_cli({"update", "sign", (t / "m.json").string(), "--key", (t / c.key).string()});
        EXPECT_EQ(run.exit_code, c.code) << c.key << " " << run.err;
        EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
        if (c.code != 0) {
            EXPECT_FALSE(fs::exists(t / "m.json.sig"));
            continue;
        }
        EXPECT_EQ(run.out, "Podpisano wersje 0.5.0: " + (t / "m.json.sig").string() + "\n");
        const std::string sig = read_file(t / "m.json.sig");
        // Signing the same text with the test key must give the same digits, so varlo-cli adds
        // nothing of its own to the signed bytes.
        EXPECT_EQ(sig, sign(c.manifest));  // 128 lower-case digits, no line feed
        // Two rows use this manifest, with the key in lower case and then in capitals with blanks.
        // Equal signatures show that both texts are read as the same key.
        if (c.manifest == good) {
            if (first_sig) {
                EXPECT_EQ(sig, *first_sig);  // deterministic
            }
            first_sig = sig;
        }
    }
}

// The manifest and the key are read only from regular files, at most as
// large as a client fetches a manifest and as a key text may be: a FIFO in
// either place is refused at once (never waited on), and so is a manifest
// of 3 GB (never read whole), before anything is written.
TEST(UpdatePublisherTest, SignReadsOnlyRegularFilesOfBoundedSize) {
    TempDir t;
    const std::string prefix = "https://" + HOST + "/";
    const std::string good =
        "{\"version\":\"0.5.0\",\"product\":\"Varlo\",\"install\":{\"url\":\"" + prefix +
        "i.bin\",\"sha256\":\"00\",\"size\":1},\"portable\":{\"url\":\"" + prefix +
        "p.varlo\",\"sha256\":\"00\",\"size\":1}}\n";
    write_file(t / "m.json", good);
    write_file(t / "klucz.key", test_private_key() + "\n");
    // Nobody writes to these pipes, so an ordinary open for reading would wait for ever and the
    // test would hang instead of failing.
    ASSERT_EQ(::mkfifo((t / "fifo.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((t / "fifo.key").c_str(), 0600), 0);
    // Padded with blanks to just past the limit, and a sparse 3 GB file.
    write_file(t / "duzy.json",
               good + std::string(update::MANIFEST_FETCH_LIMIT + 1 - good.size(), ' '));
    // Blanks after the object are valid JSON, so this manifest is still correct and is exactly as
    // long as the limit. The one above is a single byte longer, which puts the boundary between
    // the two.
    write_file(t / "graniczny.json",
               good + std::string(update::MANIFEST_FETCH_LIMIT - good.size(), ' '));
    write_file(t / "ogromny.json", good);
    // Three times 2 to the power of 30 is 3,221,225,472 bytes. The wide type is needed because the
    // shift would overflow an int. Growing the file this way need not take up real disk space.
    fs::resize_file(t / "ogromny.json", std::uintmax_t{3} << 30);
    // With its line feeds trimmed this would be a good key, so its length is the only reason to
    // refuse it. The message is the general one for a bad key.
    write_file(t / "dlugi.key", test_private_key() + std::string(65536, '\n'));
    const std::string too_large = "\nBlad: manifest.json: plik wiekszy niz dozwolony (65536 B)\n";
    const struct {
        std::string manifest;
        std::string key;
        int code;
        std::string err;
    } cases[] = {
        {"fifo.json", "klucz.key", 5,
         "\nBlad: Błąd odczytu/zapisu: " + (t / "fifo.json").string() +
             " nie jest zwyklym plikiem\n"},
        {"m.json", "fifo.key", 5,
         "\nBlad: Błąd odczytu/zapisu: " + (t / "fifo.key").string() +
             " nie jest zwyklym plikiem\n"},
        {"duzy.json", "klucz.key", 1, too_large},
        {"ogromny.json", "klucz.key", 1, too_large},
        {"m.json", "dlugi.key", 1, "\nBlad: zly klucz prywatny\n"},
        {"graniczny.json", "klucz.key", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest + " " + c.key);
        const auto run =
            run_cli({"update", "sign", (t / c.manifest).string(), "--key", (t / c.key).string()});
        EXPECT_EQ(run.exit_code, c.code) << run.err;
        EXPECT_TRUE(run.err.ends_with(c.err)) << run.err;
        // A signature exists exactly when the run succeeded. The one row that succeeds has a
        // manifest name of its own, so no earlier signature can be mistaken for that of a refused
        // run.
        EXPECT_EQ(fs::exists(t / (c.manifest + ".sig")), c.code == 0);
    }
}

// A key pair of keygen signs in a build without a release key (with a
// warning), and OpenSSL verifies the signature with keygen's public key.
TEST(UpdatePublisherTest, SignatureVerifiesWithOpenssl) {
    TempDir t;
    ASSERT_EQ(run_cli({"update", "keygen", t.path().string()}).exit_code, 0);
    const std::string m =
        "{\"version\":\"1.0\",\"product\":\"Varlo\",\"install\":{\"url\":\"https://" + HOST +
        "/a\",\"sha256\":\"00\",\"size\":1},\"portable\":{\"url\":\"https://" + HOST +
        "/b\",\"sha256\":\"00\",\"size\":1}}";
    write_file(t / "manifest.json", m);
    // An empty value makes the program act as if it had no release key. Otherwise the pair made a
    // moment ago would be refused as not matching the built-in public key.
    ScopedEnv no_key("VARLO_TEST_RELEASE_KEY", "");
    const auto run = run_cli({"update", "sign", (t / "manifest.json").string(), "--key",
                              (t / "varlo-update-private.key").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err,
              "Uwaga: ta kompilacja nie ma klucza publicznego - nie sprawdzam, czy klucz pasuje.\n");

    // The raw key in a SubjectPublicKeyInfo, the signature as bytes.
    const auto pub = *update::decode_hex(read_file(t / "update_key.pub"));
    // The length is given because the last of the 12 bytes is zero, where an ordinary C string
    // would end. With the 32 bytes of the key the file comes to 44 bytes.
    std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    der.append(pub.begin(), pub.end());
    write_file(t / "pub.der", der);
    // The signature file holds 128 digits, but OpenSSL expects the 64 bytes they stand for.
    const auto sig = *update::decode_hex(read_file(t / "manifest.json.sig"));
    write_file(t / "sig.bin", std::string(sig.begin(), sig.end()));
    // Gives the exit status of OpenSSL, which is 0 only for a valid signature. The message is
    // passed raw because this kind of signature takes the whole text and not a digest made
    // beforehand.
    auto verify = [&](const std::string& file) {
        const std::string cmd = "openssl pkeyutl -verify -pubin -keyform DER -inkey " +
                                (t / "pub.der").string() + " -rawin -in " + (t / file).string() +
                                " -sigfile " + (t / "sig.bin").string() + " >/dev/null 2>&1";
        return std::system(cmd.c_str());
    };
    EXPECT_EQ(verify("manifest.json"), 0);
    // One added blank leaves the JSON meaning unchanged but must break the signature. As the first
    // check succeeded with the same command, a failure here is not due to a missing tool.
    write_file(t / "changed.json", m + " ");
    EXPECT_NE(verify("changed.json"), 0);
}

}  // namespace
}  // namespace varlo

#endif  // VARLO_UPDATE_TEST_SEAM
