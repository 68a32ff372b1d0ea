// Opening archives in the window, the password page, the contents page,
// extraction and batches, on fakes: the tasks the flows start are recorded
// and, where a test needs their outcome, run here on the test's thread.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/formats/mod.h"
#include "core/jobs/pack.h"
#include "core/services/i18n.h"
#include "core/services/send.h"
#include "core/services/vault.h"
#include "core/services/win.h"
#include "gui/flow.h"
#include "gui/flow_pack.h"
#include "gui/flow_tools.h"
#include "gui/program_flows.h"
#include "gui/task_worker.h"
#include "tests/gui/support/fakes.h"
#include "tests/support/container_builder.h"
#include "tests/support/cpio_bytes.h"
#include "tests/support/cut_archives.h"
#include "tests/support/fake_fido.h"
#include "tests/support/own_archive.h"
#include "tests/support/peer_tool.h"
#include "tests/support/scoped_env.h"
#include "tests/support/seams.h"
#include "tests/support/soft_authenticator.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::FakeWindow;
using Lines = std::vector<std::string>;

std::string text_of(const SecretBuffer& s) { return std::string(s.view()); }

// A few small archives of every kind the opening flow tells apart.
struct Archives {
    test::TempDir dir;
    test::FakeFidoBackend key{"klucz testowy"};
    fs::path plain = dir / "plain.zip";
    fs::path second = dir / "druga.zip";
    fs::path aes = dir / "aes.zip";
    fs::path with_key = dir / "klucz.varlo";
    fs::path with_fido = dir / "fido.varlo";
    fs::path with_both = dir / "oba.varlo";
    fs::path missing = dir / "nie-ma.zip";
    fs::path fifo = dir / "x.zip";

    Archives() {
        test::write_file(dir / "dane" / "a.txt", "abc");
        test::write_file(dir / "dane" / "b" / "c.txt", "defg");
        zip(plain, nullptr);
        zip(second, nullptr);
        zip(aes, "tajne");
        own(with_key, true, false);
        own(with_fido, false, true);
        own(with_both, true, true);
        if (::mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
    }

    void zip(const fs::path& out, const char* password) {
        auto r = test::pack_zip_archive({dir / "dane"}, out, password);
        if (!r) ADD_FAILURE() << r.error().message();
    }
    void own(const fs::path& out, bool key_file, bool fido) {
        test::ContainerSpec spec;
        spec.items = {{"a.txt", "abc"}};
        if (key_file) spec.key_file_content = "plik-klucz";
        if (fido) spec.fido = test::fake_fido_factor(key);
        test::write_single(out, test::build_container(spec).bytes);
    }
};

// A vault with `n` entries "h00", "h01", ... holding "p00", "p01", ...
Vault vault_of(int n) {
    Vault v;
    for (int i = 0; i < n; ++i) {
        const std::string s = (i < 10 ? "0" : "") + std::to_string(i);
        vault_put(v, "h" + s, "p" + s);
    }
    return v;
}

// The window's own binding of the flows behind the fakes: what the real
// program does, with the tasks recorded instead of run.
void wire(FakeWindow& w) {
    w.flows.open_hook = [](AppState& app, const fs::path& p, OpenPurpose purpose) { open_archive(app, p, purpose); };
    w.flows.batch_hook = [](AppState& app) { run_next_batch_item(app); };
    w.flows.error_hook = [](AppState& app, const CoreError& e, std::string_view task) { show_task_error(app, e, task); };
}

// Delivers the posted "next batch item" messages, as the event loop does,
// until none is left. Returns how many were delivered.
std::size_t pump(FakeWindow& w) {
    std::size_t delivered = 0;
    while (!w.poster->posted.empty()) {
        std::vector<WindowMessage> posted = std::move(w.poster->posted);
        w.poster->posted.clear();
        for (WindowMessage m : posted)
            if (m == WindowMessage::batch_next) {
                EXPECT_EQ(on_batch_next(w.app), Delivery::handled);
                ++delivered;
            }
    }
    return delivered;
}

// Runs the last recorded request here and hands its outcome to the real
// handlers, as the task-done message would.
void finish_task(FakeWindow& w, std::string_view name) {
    ASSERT_FALSE(w.flows.requests.empty());
    TaskRequest request = std::move(w.flows.requests.back());
    w.flows.requests.pop_back();
    TaskState state;
    TaskOutcome outcome = run_request(request, state);
    if (auto* o = std::get_if<OpenedOutcome>(&outcome))
        show_archive_contents(w.app, std::move(*o));
    else if (auto* e = std::get_if<ExtractedOutcome>(&outcome))
        show_extract_result(w.app, e->report, false);
    else if (auto* v = std::get_if<VerifiedOutcome>(&outcome))
        show_extract_result(w.app, v->report, true);
    else if (auto* f = std::get_if<FailedOutcome>(&outcome))
        show_task_error(w.app, f->error, name);
    else
        FAIL() << "unexpected outcome " << outcome.index();
}

const OpenRequest* last_open(FakeWindow& w) {
    return w.flows.requests.empty() ? nullptr : std::get_if<OpenRequest>(&w.flows.requests.back());
}

std::size_t count_calls(const FakeWindow& w, std::string_view prefix) {
    return static_cast<std::size_t>(std::count_if(w.flows.calls.begin(), w.flows.calls.end(),
                                                  [&](const std::string& c) { return c.starts_with(prefix); }));
}

Lines page_lines(FakeWindow& w) {
    Lines out;
    const std::string& t = w.at(ctl::result_text).text;
    std::size_t pos = 0;
    while (true) {
        const std::size_t end = t.find("\r\n", pos);
        out.push_back(t.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end + 2;
    }
    return out;
}

// ---- Opening ----

TEST(OpenArchiveTest, KnownPasswordsFirstElseThePasswordPage) {
    Archives a;
    struct Case {
        std::string name;
        fs::path archive;
        bool key_file;
        std::optional<std::string> remembered;
        int vault;  // entries; -1: no vault open
        // Expected: a task with this title and these candidates, or the
        // password page with this message, or show_task_error.
        std::optional<std::string> title;
        Lines candidates;
        std::optional<std::string> message;
    };
    const Lines eleven = {"pamiec", "p00", "p01", "p02", "p03", "p04", "p05", "p06", "p07", "p08", "p09"};
    const std::vector<Case> cases = {
        {"plain zip with a key file", a.plain, true, "pamiec", 3, "Otwieranie archiwum", {}, {}},
        {"key file needed, none chosen", a.with_key, false, "haslo-testowe", -1, {}, {}, "To archiwum wymaga hasła i pliku-klucza."},
        {"key file chosen", a.with_key, true, "haslo-testowe", -1, "Otwieranie archiwum", {"haslo-testowe"}, {}},
        {"remembered and a vault of 12", a.aes, false, "pamiec", 12, "Otwieranie archiwum", eleven, {}},
        {"nothing known, no vault", a.aes, false, {}, -1, {}, {}, ""},
        {"nothing known, empty vault", a.aes, false, {}, 0, {}, {}, ""},
        {"vault alone", a.aes, false, {}, 2, "Otwieranie archiwum", {"p00", "p01"}, {}},
        {"FIDO2 with candidates", a.with_fido, false, "pamiec", -1, "Otwieranie - dotknij klucza FIDO2", {"pamiec"}, {}},
        {"missing file", a.missing, false, "pamiec", -1, {}, {}, {}},
        {"FIFO named x.zip", a.fifo, false, "pamiec", -1, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindow w;
        const fs::path key = a.dir / "k.key";
        {
            auto flow = w.app.flow.write();
            if (c.key_file) flow->open_key_file = key;
            if (c.remembered) flow->remembered_password = SecretBuffer::from_slice(*c.remembered);
            if (c.vault >= 0) flow->vault = vault_of(c.vault);
        }
        open_archive(w.app, c.archive, OpenPurpose::browse);
        EXPECT_EQ(w.app.flow.read()->archive_path, c.archive);
        if (c.title) {
            ASSERT_EQ(w.flows.calls, Lines{"start_task open \"" + *c.title + "\""});
            const OpenRequest* r = last_open(w);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->archive, c.archive);
            EXPECT_EQ(r->credentials.key_file, c.key_file ? std::optional<fs::path>(key) : std::nullopt);
            EXPECT_FALSE(r->credentials.password);
            Lines got;
            for (const SecretBuffer& s : r->candidates) got.push_back(text_of(s));
            EXPECT_EQ(got, c.candidates);
            // Fresh copies: no two share bytes, none is the window's own.
            auto flow = w.app.flow.read();
            std::set<const std::uint8_t*> seen;
            if (flow->remembered_password) seen.insert(flow->remembered_password->data());
            if (flow->vault)
                for (const VaultEntry& e : flow->vault->entries) seen.insert(e.password.data());
            for (const SecretBuffer& s : r->candidates) EXPECT_TRUE(seen.insert(s.data()).second);
        } else if (c.message) {
            EXPECT_TRUE(w.flows.calls.empty());
            EXPECT_EQ(w.app.page, Page::password);
            EXPECT_EQ(w.at(ctl::password_message).text, *c.message);
        } else {
            ASSERT_EQ(w.flows.calls.size(), 1u);
            EXPECT_TRUE(w.flows.calls[0].starts_with("show_task_error ")) << w.flows.calls[0];
            EXPECT_TRUE(w.flows.calls[0].ends_with(" open")) << w.flows.calls[0];
        }
    }
}

TEST(PasswordPageTest, LinesEnterRetriesAndEscape) {
    Archives a;
    FakeWindow w;
    wire(w);
    ProgramHandlers handlers;
    w.app.flow.write()->archive_path = a.with_both;
    show_password_page(w.app, std::nullopt);
    EXPECT_EQ(w.app.page, Page::password);
    EXPECT_EQ(w.host.focus_handle, find_control(w.app, ctl::password_field));
    const Result<EncryptionInfo> info = describe_encryption(a.with_both);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->factors.size(), 2u);
    std::string expected = "oba.varlo  ·  " + info->text;
    for (const std::string& f : info->factors)
        expected += f == "keyfile" ? "  ·  wymaga pliku-klucza" : "  ·  wymaga klucza FIDO2";
    EXPECT_EQ(w.at(ctl::password_archive).text, expected);
    EXPECT_EQ(w.at(ctl::password_keyfile_path).text, "(bez pliku-klucza)");
    EXPECT_EQ(w.at(ctl::password_message).text, "");

    // Enter on an empty field asks, and starts nothing.
    dispatch_command(w.app, ctl::enter, handlers);
    EXPECT_EQ(w.at(ctl::password_message).text, "Wpisz hasło.");
    EXPECT_TRUE(w.flows.requests.empty());

    // A typed password goes to the task alone, with the chosen key file; the
    // field is empty once read.
    w.app.flow.write()->open_key_file = a.dir / "k.key";
    show_password_page(w.app, "stary komunikat");
    EXPECT_EQ(w.at(ctl::password_keyfile_path).text, (a.dir / "k.key").string());
    EXPECT_EQ(w.at(ctl::password_message).text, "stary komunikat");
    set_text(w.app, ctl::password_field, "sekret");
    dispatch_command(w.app, ctl::enter, handlers);
    EXPECT_EQ(w.at(ctl::password_field).text, "");
    ASSERT_EQ(w.flows.calls.back(), "start_task open \"Otwieranie archiwum\"");
    const OpenRequest* r = last_open(w);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->archive, a.with_both);
    EXPECT_TRUE(r->candidates.empty());
    ASSERT_TRUE(r->credentials.password);
    EXPECT_EQ(text_of(*r->credentials.password), "sekret");
    EXPECT_EQ(r->credentials.key_file, a.dir / "k.key");

    // A failed open comes back to this page with the retry table's text, and
    // Enter retries the same archive.
    struct Retry {
        CoreError error;
        std::string message;
    };
    const Retry retries[] = {
        {CoreError::password_required(), ""},
        {CoreError::wrong_password(), "Nieprawidłowe hasło."},
        {CoreError::factor_required("x"), CoreError::factor_required("x").message()},
    };
    for (const Retry& retry : retries) {
        SCOPED_TRACE(retry.message);
        show_page(w.app, Page::progress);
        set_text(w.app, ctl::password_field, "resztka");
        show_task_error(w.app, retry.error, "open");
        EXPECT_EQ(w.app.page, Page::password);
        EXPECT_EQ(w.at(ctl::password_message).text, retry.message);
        EXPECT_EQ(w.at(ctl::password_field).text, "");
        set_text(w.app, ctl::password_field, "drugie");
        w.flows.requests.clear();
        dispatch_command(w.app, ctl::enter, handlers);
        r = last_open(w);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->archive, a.with_both);
        EXPECT_EQ(text_of(*r->credentials.password), "drugie");
    }

    // Escape outside a batch goes home.
    show_password_page(w.app, std::nullopt);
    dispatch_command(w.app, ctl::escape, handlers);
    EXPECT_EQ(w.app.page, Page::home);

    // Inside one it records the skip and opens the next archive.
    {
        auto flow = w.app.flow.write();
        flow->batch.emplace(BatchKind::unpack_here, std::vector<fs::path>{a.with_both, a.missing});
    }
    w.flows.calls.clear();
    run_next_batch_item(w.app);
    EXPECT_EQ(w.app.page, Page::password);  // a key file is chosen, nothing is known
    dispatch_command(w.app, ctl::escape, handlers);
    {
        auto flow = w.app.flow.read();
        ASSERT_TRUE(flow->batch);
        EXPECT_EQ(flow->batch->lines, Lines{"– oba.varlo: pominięto (nie podano hasła)"});
        EXPECT_TRUE(flow->batch->problems);
    }
    EXPECT_EQ(count_calls(w, "open_archive " + a.missing.string()), 0u);
    pump(w);
    EXPECT_EQ(count_calls(w, "open_archive " + a.missing.string() + " 1"), 1u);
}

// ---- Contents ----

OpenedOutcome opened_outcome(const fs::path& archive, std::optional<std::string> password = {},
                             std::string sha = {}) {
    Credentials c;
    if (password) c.password = SecretBuffer::from_slice(*password);
    auto opened = open_any(archive, c);
    if (!opened) ADD_FAILURE() << opened.error().message();
    OpenedOutcome o;
    o.opened = std::make_shared<OpenedArchive>(std::move(*opened));
    if (password) o.password = SecretBuffer::from_slice(*password);
    o.archive_sha256 = std::move(sha);
    return o;
}

TEST(ContentsTest, ThePurposeDecidesWhatFollowsAnOpen) {
    Archives a;
    test::write_file(a.dir / "aes" / "zajety", "");  // the proposed folder exists
    struct Case {
        OpenPurpose purpose;
        std::string call;
        std::optional<fs::path> destination;
    };
    const Case cases[] = {
        {OpenPurpose::browse, "", {}},
        {OpenPurpose::unpack_here, "start_task extract \"Rozpakowywanie\"", a.dir.path()},
        {OpenPurpose::unpack_folder, "start_task extract \"Rozpakowywanie\"", a.dir / "aes (2)"},
        {OpenPurpose::verify, "start_task verify \"Sprawdzanie integralności\"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.purpose));
        FakeWindow w;
        {
            auto flow = w.app.flow.write();
            flow->archive_path = a.aes;
            flow->open_purpose = c.purpose;
            flow->remembered_password = SecretBuffer::from_slice(std::string_view("stare"));
        }
        w.app.remember_password = true;
        show_archive_contents(w.app, opened_outcome(a.aes, "tajne", std::string(64, 'a')));
        // The password is stored under the archive's name, the flag cleared,
        // and it replaces the remembered one.
        ASSERT_FALSE(w.flows.calls.empty());
        EXPECT_EQ(w.flows.calls.front(), "remember_password aes.zip tajne");
        EXPECT_FALSE(w.app.remember_password);
        auto flow = w.app.flow.read();
        ASSERT_TRUE(flow->remembered_password);
        EXPECT_EQ(text_of(*flow->remembered_password), "tajne");
        ASSERT_TRUE(flow->opened_archive);
        EXPECT_EQ(flow->archive_sha256, std::string(64, 'a'));
        if (c.call.empty()) {
            EXPECT_EQ(w.flows.calls.size(), 1u);
            EXPECT_EQ(w.app.page, Page::contents);
            EXPECT_EQ(w.host.focus_handle, find_control(w.app, ctl::contents_extract));
            EXPECT_EQ(w.at(ctl::contents_title).text, "aes.zip");
            EXPECT_EQ(w.at(ctl::contents_target).text, (a.dir / "aes (2)").string());
            EXPECT_EQ(w.at(ctl::contents_list).item_count, 4u);
            continue;
        }
        ASSERT_EQ(w.flows.calls.size(), 2u);
        EXPECT_EQ(w.flows.calls[1], c.call);
        ASSERT_EQ(w.flows.requests.size(), 1u);
        if (const auto* x = std::get_if<ExtractRequest>(&w.flows.requests[0])) {
            EXPECT_EQ(x->destination, c.destination);
            EXPECT_EQ(x->opened, flow->opened_archive);
            EXPECT_EQ(x->limits.conflict, ConflictPolicy::rename);
            EXPECT_EQ(flow->result_path, c.destination);
        } else {
            const auto* v = std::get_if<VerifyRequest>(&w.flows.requests[0]);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->opened, flow->opened_archive);
        }
    }
}

TEST(ContentsTest, EnterExtractsIntoTheFieldsFolderKeptAsBytes) {
    Archives a;
    FakeWindow w;
    ProgramHandlers handlers;
    // A folder whose name is not UTF-8 shows a replacement character, and is
    // still the folder extracted into while the text is unchanged.
    const fs::path odd = a.dir / "z\xFF";
    fs::create_directories(odd);
    fs::copy_file(a.plain, odd / "a.zip");
    w.app.flow.write()->archive_path = odd / "a.zip";
    show_archive_contents(w.app, opened_outcome(odd / "a.zip"));
    EXPECT_EQ(w.at(ctl::contents_target).text, (a.dir / "z\uFFFD" / "a").string());
    dispatch_command(w.app, ctl::enter, handlers);
    ASSERT_EQ(w.flows.requests.size(), 1u);
    EXPECT_EQ(std::get<ExtractRequest>(w.flows.requests[0]).destination, odd / "a");

    // A typed folder is taken as typed, white space around it dropped.
    set_text(w.app, ctl::contents_target, "  /tmp/cel  ");
    dispatch_command(w.app, ctl::enter, handlers);
    ASSERT_EQ(w.flows.requests.size(), 2u);
    EXPECT_EQ(std::get<ExtractRequest>(w.flows.requests[1]).destination, fs::path("/tmp/cel"));

    // An empty field does nothing, and says nothing.
    set_text(w.app, ctl::contents_target, "   ");
    dispatch_command(w.app, ctl::enter, handlers);
    EXPECT_EQ(w.flows.requests.size(), 2u);
    EXPECT_TRUE(w.dialogs.shown.empty());
}

ListingRow row(std::string path, std::uint64_t size, bool dir = false) {
    ListingRow r;
    r.path = std::move(path);
    r.size = size;
    r.kind = dir ? archive::EntryKind::dir : archive::EntryKind::file;
    return r;
}

OpenedArchive foreign(std::vector<ListingRow> rows, std::vector<std::string> notes = {}) {
    ForeignArchive f;
    f.path = "/x/a.zip";
    f.format = ArchiveFormat::zip;
    f.entries = std::move(rows);
    f.notes = std::move(notes);
    return OpenedArchive(std::move(f));
}

OpenedArchive own_created(std::int64_t created) {
    Archive a;
    a.path = "/x/a.varlo";
    a.header.suite = static_cast<std::uint8_t>(Suite::cascade);
    a.manifest.created_unix = created;
    archive::Entry e;
    e.path = "a.txt";
    e.size = 3;
    a.manifest.entries.push_back(e);
    return OpenedArchive(std::move(a));
}

TEST(ContentsTest, SummaryChecksumAndRows) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    const auto files = [](int n) {
        std::vector<ListingRow> rows;
        for (int i = 0; i < n; ++i) rows.push_back(row("f" + std::to_string(i), 1));
        return rows;
    };
    const std::string sep = "  ·  ";
    const std::int64_t when = 1700000000;
    const std::uint64_t when_ticks = (static_cast<std::uint64_t>(when) + 11644473600ULL) * 10000000ULL;
    struct Case {
        std::string name;
        OpenedArchive archive;
        std::string summary;
    };
    Case cases[] = {
        {"one file, two folders",
         foreign({row("d", 0, true), row("d/e", 0, true), row("d/e/f.txt", 5)}),
         "ZIP" + sep + "1 plik" + sep + format_size(5) + sep + "bez szyfrowania"},
        {"22 files", foreign(files(22)),
         "ZIP" + sep + "22 pliki" + sep + format_size(22) + sep + "bez szyfrowania"},
        {"12 files", foreign(files(12)),
         "ZIP" + sep + "12 plików" + sep + format_size(12) + sep + "bez szyfrowania"},
        {"sizes beyond 64 bits",
         foreign({row("a", MAX / 2 + 1), row("b", MAX / 2 + 1), row("c", 7)}),
         "ZIP" + sep + "3 pliki" + sep + format_size(MAX) + sep + "bez szyfrowania"},
        {"own format, created 0", own_created(0),
         "Varlo" + sep + "1 plik" + sep + format_size(3) + sep +
             "kaskada ChaCha20-Poly1305 + AES-256-GCM (2x256 bit)"},
        {"own format, created", own_created(when),
         "Varlo" + sep + "1 plik" + sep + format_size(3) + sep +
             "kaskada ChaCha20-Poly1305 + AES-256-GCM (2x256 bit)" + sep + "utworzono " +
             filetime_text(when_ticks)},
        {"own format, created beyond FILETIME",
         own_created(std::numeric_limits<std::int64_t>::max()),
         "Varlo" + sep + "1 plik" + sep + format_size(3) + sep +
             "kaskada ChaCha20-Poly1305 + AES-256-GCM (2x256 bit)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contents_summary(c.archive), c.summary);
    }

    const std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    EXPECT_EQ(checksum_line(""), "");
    // The whole checksum on a line of its own, after the fingerprint's.
    EXPECT_EQ(checksum_line(sha),
              "Suma przesyłki (SHA-256): " + short_fingerprint(sha) + "\n" + sha);

    ListingRow hashed = row("a/b/c.txt", 5);
    hashed.sha256 = sha;
    hashed.modified = when_ticks;
    ListingRow forged = row("zdjecie\u202Egpj.exe\nfalszywy.txt", 1);
    struct Cell {
        ListingRow r;
        std::size_t column;
        std::string text;
    };
    const Cell cells[] = {
        {hashed, 0, "a/b/c.txt"},
        {hashed, 1, format_size(5)},
        {hashed, 2, filetime_text(when_ticks)},
        {hashed, 3, "0123456789abcdef…"},
        {row("a/b", 0, true), 1, "folder"},
        {row("a/b", 0, true), 2, ""},
        {row("a/b", 0, true), 3, ""},
        {row("a\\b", 0), 0, "a\\b"},
        {hashed, 4, ""},
    };
    for (const Cell& c : cells) EXPECT_EQ(listing_cell(c.r, c.column), c.text) << c.r.path << " " << c.column;
    const std::string shown = listing_cell(forged, 0);
    EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\u202E"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\\u{202E}"), std::string::npos) << shown;

    // The page: the list answers from the archive itself, row by row; notes
    // of a foreign archive are escaped too.
    FakeWindow w;
    ShellEvents events(w.app);
    w.app.flow.write()->archive_path = fs::path("/x/a.zip");
    OpenedOutcome o;
    o.opened = std::make_shared<OpenedArchive>(
        foreign({hashed, forged, row("a", 0, true)}, {"uwaga\u202E", "druga"}));
    show_archive_contents(w.app, std::move(o));
    EXPECT_EQ(w.at(ctl::contents_list).item_count, 3u);
    EXPECT_EQ(events.list_cell(ctl::contents_list, 0, 0), "a/b/c.txt");
    EXPECT_EQ(events.list_cell(ctl::contents_list, 1, 0), shown);
    EXPECT_EQ(events.list_cell(ctl::contents_list, 2, 1), "folder");
    EXPECT_EQ(events.list_cell(ctl::contents_list, 3, 0), "");
    EXPECT_EQ(w.at(ctl::contents_checksum).text, "");
    EXPECT_EQ(w.at(ctl::contents_notes).text, "uwaga\\u{202E}  druga");
}

TEST(DefaultExtractFolderTest, StripsArchiveExtensionsAndFindsAFreeName) {
    test::TempDir dir;
    fs::create_directories(dir / "Raport");
    struct Case {
        fs::path archive;
        fs::path folder;
    };
    const Case cases[] = {
        {dir / "x" / "Raport.tar.gz", dir / "x" / "Raport"},
        {dir / "dane.7z.001", dir / "dane"},
        {dir / "kopia.zip.exe", dir / "kopia"},
        {dir / "Kopia.TGZ", dir / "Kopia"},
        {dir / "stare.VARLO.zst", dir / "stare"},
        {dir / ".zip", dir / ".zip"},
        {dir / "notatki.txt", dir / "notatki.txt"},
        {dir / "notatki.txt.zip", dir / "notatki.txt"},
        {dir / "wersja.1.zip", dir / "wersja.1"},
        {dir / "x" / "", dir / "x" / "archiwum"},
        {"a.zip", "a"},
        {dir / "Raport.zip", dir / "Raport (2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(default_extract_folder(c.archive), c.folder) << c.archive;
}

// ---- Damaged archives ----

// An archive that breaks off does not open as the rows that came before the
// break: the open fails, naming the damage, as the command line's listing
// does, in every format whose listing can meet it; the whole archive of the
// same files opens.
TEST(OpenFlowTest, AnArchiveThatBreaksOffFailsToOpen) {
    test::TempDir t;
    test::write_file(t / "src" / "a.txt", std::string(3000, 'a'));
    test::write_file(t / "src" / "b.txt", std::string(3000, 'b'));
    const std::string src = test::shell_quote((t / "src").string());
    ASSERT_EQ(test::run_tool("cd " + src +
                             " && printf 'a.txt\nb.txt\n' | cpio -o -H newc > ../whole.cpio")
                  .first,
              0);
    ASSERT_EQ(test::run_tool("cd " + src + " && tar -cf ../whole.tar a.txt b.txt").first, 0);
    const std::string cpio = test::read_file(t / "whole.cpio");
    const std::string tar = test::read_file(t / "whole.tar");
    const std::size_t second = cpio.find("b.txt");  // the name ends the second header
    ASSERT_NE(second, std::string::npos);
    const test::TwoFiles two = test::two_files();
    const struct {
        const char* archive;
        std::string bytes;
        const char* label;  // the format the damage text names
    } cases[] = {
        {"naglowek.cpio", cpio.substr(0, second - 40), "CPIO"},
        {"dane.cpio", cpio.substr(0, cpio.find(std::string(100, 'b')) + 100), "CPIO"},
        {"dane.tar", tar.substr(0, 512 + 3072 + 512 + 1000), "TAR"},
        {"h4.rar", two.rar4.substr(0, two.second4 + 20), "RAR"},
        {"h5.rar", two.rar5.substr(0, two.second5 + 20), "RAR"},
        {"bez-konca.lzh", test::lzh(two.lzh_members, 0, false), "LZH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        test::write_file(t / c.archive, c.bytes);
        FakeWindow w;
        wire(w);
        open_archive(w.app, t / c.archive, OpenPurpose::browse);
        finish_task(w, "open");
        EXPECT_EQ(w.app.page, Page::result);
        EXPECT_EQ(w.at(ctl::result_title).text, "Nie udało się otworzyć archiwum");
        const std::string& text = w.at(ctl::result_text).text;
        EXPECT_NE(text.find(c.label), std::string::npos) << text;
        EXPECT_NE(text.find("Archiwum uszkodzone"), std::string::npos) << text;
        EXPECT_FALSE(w.app.flow.read()->opened_archive);
    }
    for (const char* whole : {"whole.cpio", "whole.tar"}) {
        SCOPED_TRACE(whole);
        FakeWindow w;
        wire(w);
        open_archive(w.app, t / whole, OpenPurpose::browse);
        finish_task(w, "open");
        ASSERT_EQ(w.app.page, Page::contents);
        const std::shared_ptr<const OpenedArchive> opened = w.app.flow.read()->opened_archive;
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->entries().size(), 2u);
    }
}

// Where the system offers no confinement of the system reader's child, the
// window says so: among the notes of the archive it opens, and once among
// the warnings of a test of it.
TEST(OpenFlowTest, AnUnconfinedSystemReaderIsToldInTheWindow) {
    test::TempDir t;
    test::write_file(t / "a.cpio", test::cpio_newc({{"a.txt", test::CPIO_FILE | 0644, "dane"}}));
    platform::set_confinement_withheld_for_tests(true);
    struct Restore {
        ~Restore() { platform::set_confinement_withheld_for_tests(false); }
    } restore;
    const std::string note = "systemowy czytnik archiwów działa bez ograniczenia dostępu do plików";
    FakeWindow w;
    wire(w);
    open_archive(w.app, t / "a.cpio", OpenPurpose::browse);
    finish_task(w, "open");
    ASSERT_EQ(w.app.page, Page::contents);
    EXPECT_NE(w.at(ctl::contents_notes).text.find(note), std::string::npos)
        << w.at(ctl::contents_notes).text;

    FakeWindow v;
    wire(v);
    start_verify_batch(v.app, {t / "a.cpio"});
    finish_task(v, "open");
    finish_task(v, "verify");
    pump(v);
    ASSERT_EQ(v.app.page, Page::result);
    const Lines lines = page_lines(v);
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [&](const std::string& line) { return line.find(note) != std::string::npos; }),
              1)
        << ::testing::PrintToString(lines);
}

// ---- Batches ----

TEST(BatchTest, VerifyBatchWithASkippedArchive) {
    Archives a;
    FakeWindow w;
    wire(w);
    ProgramHandlers handlers;
    start_verify_batch(w.app, {a.plain, a.aes});
    EXPECT_EQ(w.flows.calls.back(), "start_task open \"Otwieranie archiwum\"");
    finish_task(w, "open");
    EXPECT_EQ(w.flows.calls.back(), "start_task verify \"Sprawdzanie integralności\"");
    finish_task(w, "verify");
    EXPECT_EQ(pump(w), 1u);
    EXPECT_EQ(w.app.page, Page::password);
    dispatch_command(w.app, ctl::escape, handlers);
    EXPECT_EQ(pump(w), 1u);
    EXPECT_EQ(w.app.page, Page::result);
    EXPECT_EQ(w.at(ctl::result_title).text, "Zakończono z problemami");
    EXPECT_EQ(page_lines(w), (Lines{"✓ plain.zip: nienaruszone (2 pliki)", "– aes.zip: pominięto (nie podano hasła)"}));
    EXPECT_FALSE(w.at(ctl::result_show_folder).enabled);  // a test offers no folder
    EXPECT_FALSE(w.app.flow.read()->batch);
}

TEST(BatchTest, OneArchiveShowsTheFullSummary) {
    Archives a;
    FakeWindow w;
    wire(w);
    w.app.flow.write()->batch.emplace(BatchKind::unpack_folder, std::vector<fs::path>{a.plain});
    run_next_batch_item(w.app);
    finish_task(w, "open");
    finish_task(w, "extract");
    EXPECT_EQ(pump(w), 0u);
    EXPECT_EQ(w.app.page, Page::result);
    EXPECT_EQ(w.at(ctl::result_title).text, "Rozpakowano");
    EXPECT_EQ(page_lines(w).front(), "Rozpakowano do: " + (a.dir / "plain").string());
    EXPECT_EQ(test::read_file(a.dir / "plain" / "dane" / "b" / "c.txt"), "defg");
    EXPECT_FALSE(w.app.flow.read()->batch);
}

// A batch of the two plain archives, each opened and extracted in turn to
// the final page.
void extract_both(FakeWindow& w, const Archives& a, BatchKind kind) {
    wire(w);
    w.app.flow.write()->batch.emplace(kind, std::vector<fs::path>{a.plain, a.second});
    run_next_batch_item(w.app);
    for (int i = 0; i < 2; ++i) {
        finish_task(w, "open");
        finish_task(w, "extract");
        pump(w);
    }
}

TEST(BatchTest, TheFinalFolderIsTheLastExtractions) {
    Archives a;
    FakeWindow w;
    extract_both(w, a, BatchKind::unpack_folder);
    EXPECT_EQ(w.at(ctl::result_title).text, "Gotowe: 2 archiwa");
    EXPECT_EQ(page_lines(w).size(), 2u);
    EXPECT_TRUE(w.app.result_ok);
    EXPECT_TRUE(w.at(ctl::result_show_folder).enabled);
    EXPECT_EQ(w.app.flow.read()->result_path, a.dir / "druga");
}

// Unpacking here beside files of the same names: each batch line counts the
// files written under a new name, and the final page lists them as a single
// archive's page does.
TEST(BatchTest, RenamedFilesAreCountedAndListed) {
    Archives a;  // its "dane" folder lies beside the archives, as in theirs
    FakeWindow w;
    extract_both(w, a, BatchKind::unpack_here);
    EXPECT_EQ(w.at(ctl::result_title).text, "Gotowe: 2 archiwa");
    const std::string d = a.dir.path().string();
    EXPECT_EQ(page_lines(w), (Lines{"✓ plain.zip → " + d + " (2 pliki, 2 pod nową nazwą)",
                                    "✓ druga.zip → " + d + " (2 pliki, 2 pod nową nazwą)", "",
                                    "Pliki już istniały - zapisano pod nową nazwą:",
                                    "  dane/a.txt → " + d + "/dane/a (2).txt",
                                    "  dane/b/c.txt → " + d + "/dane/b/c (2).txt",
                                    "  dane/a.txt → " + d + "/dane/a (3).txt",
                                    "  dane/b/c.txt → " + d + "/dane/b/c (3).txt"}));
    EXPECT_EQ(test::read_file(a.dir / "dane" / "a (3).txt"), "abc");
    EXPECT_EQ(test::read_file(a.dir / "dane" / "a.txt"), "abc");
}

TEST(BatchTest, ThousandsOfUnreadablePathsRunInConstantStack) {
    test::TempDir dir;
    FakeWindow w;
    // The program's own binding: every failure reaches show_task_error,
    // which records the line through add_batch_line; no task starts.
    ProgramFlows program;
    w.app.flows = &program;
    constexpr std::size_t PATHS = 20000;
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < PATHS; ++i)
        paths.push_back(dir / ("brak-" + std::to_string(i) + ".zip"));
    w.app.flow.write()->batch.emplace(BatchKind::unpack_here, std::move(paths));
    run_next_batch_item(w.app);
    // Each failure records its line and returns; the next archive comes
    // from the event loop.
    EXPECT_EQ(pump(w), PATHS);
    EXPECT_EQ(w.app.page, Page::result);
    EXPECT_EQ(w.at(ctl::result_title).text, "Zakończono z problemami");
    const Lines lines = page_lines(w);
    ASSERT_EQ(lines.size(), PATHS);
    EXPECT_TRUE(lines.front().starts_with("✗ brak-0.zip: ")) << lines.front();
    EXPECT_TRUE(lines.back().starts_with("✗ brak-19999.zip: ")) << lines.back();
}

// The limits against bombs, made small enough for a test's archive: a
// ratio above 2:1 counts, from the first byte.
void tighten_limits(FakeWindow& w) {
    ASSERT_FALSE(w.flows.requests.empty());
    TaskRequest& r = w.flows.requests.back();
    if (auto* x = std::get_if<ExtractRequest>(&r)) {
        x->limits.max_ratio = 2;
        x->limits.ratio_floor = 0;
    } else if (auto* v = std::get_if<VerifyRequest>(&r)) {
        v->limits.max_ratio = 2;
        v->limits.ratio_floor = 0;
    } else {
        FAIL() << "not an extraction or a test";
    }
}

// The question of a run or an open of `archive` stopped at a ratio lowered
// to 2:1, as tighten_limits lowers it.
std::string lowered_limits_question(const fs::path& archive) {
    return "ask Kontrola bezpieczeństwa: Ochrona przed „bombą zip” zatrzymała pracę z archiwum " +
           archive.filename().string() +
           ": stopien kompresji ponad 2:1 - wyglada na bombe zip.\n\nTe limity przekracza też "
           "niejedno zwykłe archiwum, np. z obrazem dysku wypełnionym zerami. Kontynuować bez tej "
           "ochrony dla tego archiwum? Wybierz „Tak” tylko wtedy, gdy ufasz jego źródłu i na dysku "
           "jest dość miejsca. [Nie]";
}

// A batch that unpacks each archive into a folder of its own, begun.
void start_unpack_batch(FakeWindow& w, std::vector<fs::path> archives) {
    w.app.flow.write()->batch.emplace(BatchKind::unpack_folder, std::move(archives));
    run_next_batch_item(w.app);
}

// Whether an open holds an archive to `expected`'s limits against bombs.
bool same_bomb_limits(const ListLimits& l, const ListLimits& expected) {
    return l.max_ratio == expected.max_ratio && l.ratio_floor == expected.ratio_floor &&
           l.data_ratio_floor == expected.data_ratio_floor && l.max_entries == expected.max_entries;
}

bool without_bomb_limits(const ExtractLimits& l) {
    const ExtractLimits none = ExtractLimits::unlimited(l.threads, l.conflict);
    return l.max_ratio == none.max_ratio && l.ratio_floor == none.ratio_floor &&
           l.max_entries == none.max_entries && l.max_total == none.max_total &&
           l.conflict == ConflictPolicy::rename;
}

// A disk image of zeros, which compresses far beyond the limits against
// bombs, and a small archive for a batch to go on with.
struct ZeroImage {
    test::TempDir dir;
    const std::string zeros = std::string(1u << 20, '\0');
    const fs::path second = dir / "druga.zip";
    const fs::path out = dir / "zera";  // where its archives unpack to
    ZeroImage() {
        test::write_file(dir / "obraz" / "dysk.img", zeros);
        test::write_file(dir / "dane" / "a.txt", "abc");
        if (!test::pack_zip_archive({dir / "dane"}, second, nullptr)) ADD_FAILURE() << "druga.zip";
    }
    // A case's window, with nothing unpacked before it.
    void begin_case(FakeWindow& w) const {
        fs::remove_all(out);
        wire(w);
    }
};

// An archive the window made of a disk image of zeros compresses beyond the
// limits against bombs. Stopped by them, an extraction or test asks whether
// to go on without them for this archive ("Nie" first): Yes runs it again
// without them, to a byte-exact result; No keeps the failure as it was.
TEST(BombLimitsTest, TheUserMayLiftThemForOneArchive) {
    const ZeroImage image;
    const fs::path own = image.dir / "zera.varlo";
    const fs::path zip = image.dir / "zera.zip";
    {
        PackOptions o;
        o.threads = 1;
        o.level = Level::fast;
        const CancelFlag never{false};
        ASSERT_TRUE(pack_archive({image.dir / "obraz"}, own, o, {}, never));
        ASSERT_TRUE(test::pack_zip_archive({image.dir / "obraz"}, zip, nullptr));
    }

    enum How { extract_button, verify_button, batch_unpack };
    const struct {
        const char* name;
        fs::path archive;
        How how;
        bool yes;
    } cases[] = {
        {"own, extract, yes", own, extract_button, true},
        {"own, extract, no", own, extract_button, false},
        {"zip, verify, yes", zip, verify_button, true},
        {"zip, verify, no", zip, verify_button, false},
        {"own, batch, yes", own, batch_unpack, true},
        {"own, batch, no", own, batch_unpack, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindow w;
        image.begin_case(w);
        ProgramHandlers handlers;
        const std::string task = c.how == verify_button ? "verify" : "extract";
        if (c.how == batch_unpack) {
            start_unpack_batch(w, {c.archive, image.second});
            finish_task(w, "open");
        } else {
            open_archive(w.app, c.archive, OpenPurpose::browse);
            finish_task(w, "open");
            ASSERT_EQ(w.app.page, Page::contents);
            dispatch_command(w.app,
                             c.how == verify_button ? ctl::contents_test : ctl::contents_extract,
                             handlers);
        }
        ASSERT_EQ(w.flows.requests.size(), 1u);
        std::optional<ReadingRequest> first;
        if (const auto* x = std::get_if<ExtractRequest>(&w.flows.requests.back())) first = *x;
        if (const auto* v = std::get_if<VerifyRequest>(&w.flows.requests.back())) first = *v;
        ASSERT_TRUE(first);
        tighten_limits(w);
        w.dialogs.answers = {c.yes};
        finish_task(w, task);
        ASSERT_FALSE(w.dialogs.shown.empty());
        EXPECT_EQ(w.dialogs.shown.back(), lowered_limits_question(c.archive));
        EXPECT_FALSE(
            fs::exists(image.out / "obraz" / "dysk.img"));  // nothing of the stopped run stays
        if (!c.yes) {
            // Today's result: the failure, on its page or as the batch's line.
            EXPECT_TRUE(w.flows.requests.empty());
            if (c.how == batch_unpack) {
                EXPECT_EQ(w.app.flow.read()->batch->lines,
                          Lines{"✗ zera.varlo: Przerwano ze względów bezpieczeństwa: stopien "
                                "kompresji ponad 2:1 - "
                                "wyglada na bombe zip"});
            } else {
                EXPECT_EQ(w.app.page, Page::result);
                EXPECT_EQ(w.at(ctl::result_title).text, c.how == verify_button
                                                            ? "Archiwum nie przeszło kontroli"
                                                            : "Nie udało się rozpakować");
                EXPECT_EQ(page_lines(w),
                          (Lines{"Przerwano ze względów bezpieczeństwa: stopien kompresji ponad "
                                 "2:1 - wyglada na bombe zip",
                                 "Rozpakowanie zatrzymano, żeby nie zapełnić dysku (możliwa „bomba "
                                 "zip”)."}));
            }
            continue;
        }
        // The same run again, without the limits against bombs.
        ASSERT_EQ(w.flows.requests.size(), 1u);
        EXPECT_EQ(w.flows.calls.back(), c.how == verify_button
                                            ? "start_task verify \"Sprawdzanie integralności\""
                                            : "start_task extract \"Rozpakowywanie\"");
        if (const auto* x = std::get_if<ExtractRequest>(&w.flows.requests.back())) {
            const auto& was = std::get<ExtractRequest>(*first);
            EXPECT_EQ(x->destination, was.destination);
            EXPECT_EQ(x->opened, was.opened);
            EXPECT_TRUE(without_bomb_limits(x->limits));
        } else {
            const auto& v = std::get<VerifyRequest>(w.flows.requests.back());
            EXPECT_EQ(v.opened, std::get<VerifyRequest>(*first).opened);
            EXPECT_TRUE(without_bomb_limits(v.limits));
        }
        finish_task(w, task);
        if (c.how == verify_button) {
            EXPECT_EQ(w.at(ctl::result_title).text, "Archiwum jest nienaruszone");
            continue;
        }
        EXPECT_EQ(test::read_file(image.out / "obraz" / "dysk.img"), image.zeros);
        if (c.how == batch_unpack) {
            // The batch goes on with its next archive.
            const Lines lines = w.app.flow.read()->batch->lines;
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("✓ zera.varlo → " + image.out.string())) << lines[0];
            EXPECT_EQ(pump(w), 1u);
            EXPECT_EQ(count_calls(w, "open_archive " + image.second.string()), 1u);
        } else {
            EXPECT_EQ(w.at(ctl::result_title).text, "Rozpakowano");
        }
    }
}

// A tar.xz of a disk image of zeros, whose listing decodes it all, goes
// beyond the limits against bombs (here lowered, for a small image) as it
// opens. The open asks what an extraction asks: Yes opens it again without
// them, and what follows (the extraction, to a byte-exact result) runs
// without them too; the next archive has them again. No keeps the failure.
TEST(BombLimitsTest, AnOpenTheyStopAsksTheSameQuestion) {
    const ZeroImage image;
    ASSERT_EQ(test::run_tool("cd " + test::shell_quote(image.dir.path().string()) +
                             " && tar -cJf zera.tar.xz obraz")
                  .first,
              0);
    const fs::path archive = image.dir / "zera.tar.xz";
    const fs::path& second = image.second;
    const ListLimits usual;
    const ListLimits none = ListLimits::unlimited();

    enum How { browse, unpack, batch_unpack };
    const struct {
        const char* name;
        How how;
        bool yes;
    } cases[] = {
        {"contents, yes", browse, true},
        {"contents, no", browse, false},
        {"unpack, yes", unpack, true},
        {"unpack, no", unpack, false},
        {"batch unpack, yes", batch_unpack, true},
        {"batch unpack, no", batch_unpack, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindow w;
        image.begin_case(w);
        ProgramHandlers handlers;
        if (c.how == batch_unpack) {
            start_unpack_batch(w, {archive, second});
        } else {
            open_archive(w.app, archive,
                         c.how == browse ? OpenPurpose::browse : OpenPurpose::unpack_folder);
        }
        ASSERT_EQ(w.flows.requests.size(), 1u);
        auto* open = std::get_if<OpenRequest>(&w.flows.requests.back());
        ASSERT_TRUE(open);
        EXPECT_TRUE(same_bomb_limits(open->limits, usual));
        open->limits.max_ratio = 2;
        open->limits.data_ratio_floor = 0;
        w.dialogs.answers = {c.yes};
        finish_task(w, "open");
        ASSERT_EQ(w.dialogs.shown.size(), 1u);
        EXPECT_EQ(w.dialogs.shown[0], lowered_limits_question(archive));
        if (!c.yes) {
            EXPECT_TRUE(w.flows.requests.empty());
            const std::string seen =
                "Przerwano ze względów bezpieczeństwa: stopien kompresji ponad 2:1 - wyglada na "
                "bombe zip";
            if (c.how == batch_unpack) {
                EXPECT_EQ(w.app.flow.read()->batch->lines, Lines{"✗ zera.tar.xz: " + seen});
            } else {
                EXPECT_EQ(w.app.page, Page::result);
                EXPECT_EQ(w.at(ctl::result_title).text, "Nie udało się otworzyć archiwum");
                EXPECT_EQ(page_lines(w).at(0), seen);
            }
            continue;
        }
        // The same open again, without the limits.
        ASSERT_EQ(w.flows.requests.size(), 1u);
        EXPECT_EQ(w.flows.calls.back(), "start_task open \"Otwieranie archiwum\"");
        open = std::get_if<OpenRequest>(&w.flows.requests.back());
        ASSERT_TRUE(open);
        EXPECT_EQ(open->archive, archive);
        EXPECT_EQ(open->show_rows, c.how == browse);
        EXPECT_TRUE(same_bomb_limits(open->limits, none));
        finish_task(w, "open");
        if (c.how == browse) {
            ASSERT_EQ(w.app.page, Page::contents);
            EXPECT_EQ(w.at(ctl::contents_title).text, "zera.tar.xz");
            set_text(w.app, ctl::contents_target, image.out.string());
            dispatch_command(w.app, ctl::contents_extract, handlers);
        }
        // Its extraction runs without them: it asks nothing again.
        ASSERT_EQ(w.flows.requests.size(), 1u);
        const auto* extract = std::get_if<ExtractRequest>(&w.flows.requests.back());
        ASSERT_TRUE(extract);
        EXPECT_EQ(extract->destination, image.out);
        EXPECT_TRUE(without_bomb_limits(extract->limits));
        finish_task(w, "extract");
        EXPECT_EQ(w.dialogs.shown.size(), 1u);
        EXPECT_EQ(test::read_file(image.out / "obraz" / "dysk.img"), image.zeros);
        if (c.how != batch_unpack) {
            EXPECT_EQ(w.at(ctl::result_title).text, "Rozpakowano");
            open_archive(w.app, second, OpenPurpose::browse);
        } else {
            EXPECT_EQ(pump(w), 1u);
        }
        // The next archive opens under the limits again.
        ASSERT_EQ(w.flows.requests.size(), 1u);
        open = std::get_if<OpenRequest>(&w.flows.requests.back());
        ASSERT_TRUE(open);
        EXPECT_EQ(open->archive, second);
        EXPECT_TRUE(same_bomb_limits(open->limits, usual));
    }
}

// Only the limits against bombs are offered to be lifted: another failure
// of an extraction asks nothing.
TEST(BombLimitsTest, OtherFailuresAskNothing) {
    Archives a;
    FakeWindow w;
    wire(w);
    for (const CoreError& e :
         {CoreError::limit("za mało pamięci"), CoreError::corrupted("x"), CoreError::cancelled()}) {
        w.flows.requests.clear();
        open_archive(w.app, a.plain, OpenPurpose::unpack_here);
        finish_task(w, "open");
        ASSERT_EQ(w.flows.requests.size(), 1u);
        show_task_error(w.app, e, "extract");
        EXPECT_TRUE(w.dialogs.shown.empty()) << e.message();
        EXPECT_EQ(w.app.page, Page::result);
        EXPECT_FALSE(w.app.flow.read()->reading_run);
    }
}

// An extraction that failed or was cancelled after it kept files (its
// error's note says how many) offers their folder; one that kept nothing,
// and a test, offer none.
TEST(ResultFolderTest, AnExtractionThatKeptFilesOffersItsFolder) {
    Archives a;
    const std::string note = "Pliki rozpakowane przed przerwaniem zostały w folderze docelowym: 2.";
    const struct {
        CoreError error;
        OpenPurpose purpose;
        bool offered;
    } cases[] = {
        {CoreError::cancelled().with_note(note), OpenPurpose::unpack_folder, true},
        {CoreError::corrupted("x").with_note(note), OpenPurpose::unpack_folder, true},
        {CoreError::corrupted("x"), OpenPurpose::unpack_folder, false},
        {CoreError::cancelled(), OpenPurpose::unpack_folder, false},
        {CoreError::corrupted("x").with_note(note), OpenPurpose::verify, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        FakeWindow w;
        wire(w);
        open_archive(w.app, a.plain, c.purpose);
        finish_task(w, "open");
        ASSERT_EQ(w.flows.requests.size(), 1u);
        const bool extracting = std::holds_alternative<ExtractRequest>(w.flows.requests[0]);
        show_task_error(w.app, c.error, extracting ? "extract" : "verify");
        EXPECT_EQ(w.app.page, Page::result);
        EXPECT_EQ(w.at(ctl::result_show_folder).enabled, c.offered);
        if (c.offered)
            EXPECT_EQ(w.app.flow.read()->result_path, a.dir / "plain");
        else
            EXPECT_FALSE(w.app.flow.read()->result_path);
    }
}

// The question speaks the window's language; what the limits saw is the
// core's own text.
TEST(BombLimitsTest, TheQuestionSpeaksTheWindowsLanguage) {
    struct Restore {
        ~Restore() { set_language("pl"); }
    } restore;
    Archives a;
    const std::string seen = "stopien kompresji ponad 1000:1 - wyglada na bombe zip";
    const std::pair<const char*, const char*> cases[] = {
        {"en", "ask Safety check: The zip bomb protection"},
        {"de", "ask Sicherheitsprüfung: Der Schutz vor „Zip-Bomben“"},
        {"fr", "ask Contrôle de sécurité: La protection contre les «\u00a0bombes zip\u00a0»"},
        {"cs", "ask Bezpečnostní kontrola: Ochrana před „zip bombou“"},
    };
    for (const auto& [language, start] : cases) {
        SCOPED_TRACE(language);
        set_language(language);
        FakeWindow w;
        wire(w);
        open_archive(w.app, a.plain, OpenPurpose::unpack_here);
        finish_task(w, "open");
        show_task_error(w.app, CoreError::limit(seen), "extract");
        ASSERT_EQ(w.dialogs.shown.size(), 1u);
        const std::string& asked = w.dialogs.shown[0];
        EXPECT_TRUE(asked.starts_with(start)) << asked;
        EXPECT_NE(asked.find("plain.zip"), std::string::npos) << asked;
        EXPECT_NE(asked.find(seen), std::string::npos) << asked;
        EXPECT_TRUE(asked.ends_with(" [Nie]")) << asked;
    }
}

TEST(BatchTest, ACancelledTaskEndsTheBatch) {
    Archives a;
    FakeWindow w;
    wire(w);
    w.app.flow.write()->batch.emplace(BatchKind::unpack_here, std::vector<fs::path>{a.plain, a.second});
    run_next_batch_item(w.app);
    show_task_error(w.app, CoreError::cancelled(), "extract");
    EXPECT_EQ(pump(w), 0u);
    EXPECT_EQ(w.at(ctl::result_title).text, "Przerwano");
    EXPECT_FALSE(w.app.flow.read()->batch);
    EXPECT_EQ(count_calls(w, "open_archive "), 1u);
    // A line that arrives after its batch ended is dropped.
    add_batch_line(w.app, "spóźniona", true);
    EXPECT_TRUE(w.poster->posted.empty());
}

TEST(BatchTest, TheNextArchiveWaitsForARunningTask) {
    FakeWindow w;
    w.app.flow.write()->task = std::make_shared<TaskState>();
    EXPECT_EQ(on_batch_next(w.app), Delivery::deferred);
    EXPECT_TRUE(w.flows.calls.empty());
    w.app.flow.write()->task.reset();
    EXPECT_EQ(on_batch_next(w.app), Delivery::handled);
    EXPECT_EQ(w.flows.calls, Lines{"run_next_batch_item"});
}

// ---- Secrets ----

TEST(DiscardSecretsTest, NothingIsLeftAndGoingHomeKeepsTheRememberedPassword) {
    Archives a;
    FakeWindow w;
    ProgramHandlers handlers;
    {
        auto flow = w.app.flow.write();
        flow->remembered_password = SecretBuffer::from_slice(std::string_view("pamiec"));
        flow->archive_path = a.aes;
    }
    // Going home keeps the remembered password: it is tried first next time.
    show_page(w.app, Page::contents);
    dispatch_command(w.app, ctl::escape, handlers);
    EXPECT_EQ(w.app.page, Page::home);
    open_archive(w.app, a.aes, OpenPurpose::browse);
    const OpenRequest* r = last_open(w);
    ASSERT_NE(r, nullptr);
    ASSERT_FALSE(r->candidates.empty());
    EXPECT_EQ(text_of(r->candidates.front()), "pamiec");

    constexpr ControlId FIELDS[] = {ctl::pack_password, ctl::pack_repeat,      ctl::password_field,
                                    ctl::send_password, ctl::send_repeat,      ctl::vault_password,
                                    ctl::pack_message,  ctl::password_message, ctl::send_message,
                                    ctl::vault_message};
    for (ControlId id : FIELDS) set_text(w.app, id, "tekst");
    {
        auto flow = w.app.flow.write();
        flow->shipment_password = SecretBuffer::from_slice(std::string_view("wysylka"));
        flow->vault = vault_of(3);
    }
    w.app.entropy.write()->emplace();
    discard_pending_secrets(w.app);
    auto flow = w.app.flow.read();
    EXPECT_FALSE(flow->remembered_password);
    EXPECT_FALSE(flow->shipment_password);
    EXPECT_FALSE(flow->vault);
    EXPECT_FALSE(*w.app.entropy.read());
    for (ControlId id : FIELDS) EXPECT_EQ(w.at(id).text, "") << id;
}

// The opened ZIP carries a copy of the password it was opened with: leaving
// its contents page, or closing the window, lets both go at once, however the
// page is left. Only the remembered password outlives going home.
TEST(DiscardSecretsTest, LeavingTheContentsPageDropsTheOpenedArchiveAndItsPassword) {
    Archives a;
    const struct {
        const char* name;
        void (*leave)(FakeWindow&, ProgramHandlers&);
        bool remembered_after;
    } cases[] = {
        {"Escape",
         [](FakeWindow& w, ProgramHandlers& h) { dispatch_command(w.app, ctl::escape, h); }, true},
        {"Wstecz",
         [](FakeWindow& w, ProgramHandlers& h) { dispatch_command(w.app, ctl::contents_back, h); },
         true},
        {"closing", [](FakeWindow& w, ProgramHandlers&) { discard_pending_secrets(w.app); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindow w;
        ProgramHandlers handlers;
        w.app.flow.write()->archive_path = a.aes;
        show_archive_contents(w.app, opened_outcome(a.aes, "tajne", std::string(64, 'a')));
        ASSERT_EQ(w.app.page, Page::contents);
        std::weak_ptr<const OpenedArchive> held = w.app.flow.read()->opened_archive;
        {
            const std::shared_ptr<const OpenedArchive> opened = held.lock();
            ASSERT_TRUE(opened);
            ASSERT_NE(opened->password(), nullptr);
            EXPECT_EQ(text_of(*opened->password()), "tajne");
        }
        c.leave(w, handlers);
        auto flow = w.app.flow.read();
        EXPECT_FALSE(flow->opened_archive);
        EXPECT_EQ(flow->archive_sha256, "");
        // No copy of it is held anywhere else: its password went with it.
        EXPECT_TRUE(held.expired());
        EXPECT_EQ(handlers.opened_archive(w.app), nullptr);
        EXPECT_EQ(flow->remembered_password.has_value(), c.remembered_after);
    }
}

// ---- Through the program's own tasks ----

// A poster the worker thread may post to: the test waits for a message and
// then delivers it on its own thread, as the event loop would.
class WaitingPoster final : public WindowPoster {
public:
    void post(WindowMessage m) override {
        std::unique_lock lock(mutex_);
        posted_.push_back(m);
        posted_cv_.notify_all();
        // A held message keeps its thread here until the test lets it on.
        if (held_ == m) {
            posted_cv_.wait(lock, [&] { return passes_ > 0 || held_ != m; });
            if (held_ == m) --passes_;
        }
    }
    // Each thread that posts `m` waits in post() until let on (pass or release).
    void hold(WindowMessage m) {
        std::lock_guard lock(mutex_);
        held_ = m;
        passes_ = 0;
    }
    // Lets one waiting post of the held message on.
    void pass() {
        std::lock_guard lock(mutex_);
        ++passes_;
        posted_cv_.notify_all();
    }
    // Holds nothing any more: every waiting post goes on.
    void release() {
        std::lock_guard lock(mutex_);
        held_.reset();
        posted_cv_.notify_all();
    }
    bool was_posted(WindowMessage m) {
        std::lock_guard lock(mutex_);
        return std::find(posted_.begin(), posted_.end(), m) != posted_.end();
    }
    // Waits until `m` was posted (a minute at most, against a hang) and takes it.
    bool take(WindowMessage m) {
        std::unique_lock lock(mutex_);
        const auto has = [&] { return std::find(posted_.begin(), posted_.end(), m) != posted_.end(); };
        if (!posted_cv_.wait_for(lock, std::chrono::minutes(1), has)) return false;
        posted_.erase(std::find(posted_.begin(), posted_.end(), m));
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_cv_;
    std::vector<WindowMessage> posted_;
    std::optional<WindowMessage> held_;
    std::size_t passes_ = 0;
};

// A window bound to the program's flows: its tasks run on real worker
// threads, and the test delivers what they post.
struct ProgramWindow : FakeWindow {
    ProgramFlows program;
    std::shared_ptr<WaitingPoster> waiting = std::make_shared<WaitingPoster>();
    ProgramWindow() {
        app.flows = &program;
        app.poster = waiting;
    }
    // A test that stopped half-way leaves no worker waiting for an answer.
    ~ProgramWindow() {
        waiting->release();
        const std::shared_ptr<TaskState> task = app.flow.read()->task;
        if (!task) return;
        task->cancel().store(true);
        platform::Thread worker = std::move(app.flow.write()->worker);
        worker.join();
    }
    // The running task's end, handled as the window handles it.
    void finish() {
        ASSERT_TRUE(waiting->take(WindowMessage::task_done));
        EXPECT_EQ(on_task_done(app), Delivery::handled);
    }
    void answer_pin() {
        ASSERT_TRUE(waiting->take(WindowMessage::fido_pin));
        EXPECT_EQ(on_fido_pin(app), Delivery::handled);
    }
};

// An own-format archive bound to a software security key with a PIN, made
// through the libfido2 backend as the program makes it.
struct PinArchive {
    test::TempDir dir;
    test::SoftAuthenticator key{{.pin = "1234"}};
    fs::path archive = dir / "fido.varlo";
    PinArchive() {
        test::write_file(dir / "dane" / "a.txt", "abc");
        PackOptions o;
        o.password = SecretBuffer::from_slice(std::string_view("haslo"));
        o.kdf = KdfParams{8, 1, 1};
        o.threads = 1;
        o.fido = true;
        o.fido_backend = backend([](const FidoPinRequest&) -> Result<SecretBuffer> {
            return SecretBuffer::from_slice(std::string_view("1234"));
        });
        CancelFlag cancel{false};
        auto r = pack_archive({dir / "dane"}, archive, o, {}, cancel);
        if (!r) ADD_FAILURE() << r.error().message();
    }
    std::shared_ptr<FidoBackend> backend(FidoPinPrompt prompt) {
        LibfidoOptions o;
        o.pin_prompt = std::move(prompt);
        o.open_device = key.opener();
        return std::make_shared<Libfido2Backend>(std::move(o));
    }
};

// Opening a FIDO2 archive in the window: the task's security key asks its
// PIN through the window's box, a wrong PIN asks again, and closing the box
// or cancelling the task ends the open as cancelled.
TEST(FidoPinTest, TheKeysPinIsAskedThroughTheWindow) {
    const std::string ask = "secret Varlo: Podaj PIN klucza FIDO2:";
    const std::string again = "secret Varlo: Nieprawidłowy PIN. Podaj PIN klucza FIDO2:";
    const struct {
        const char* name;
        std::vector<std::optional<std::string>> pins;  // the box's answers; none: closed
        bool cancel_first;                             // 404 before the question is shown
        Lines shown;
        bool opened;
    } cases[] = {
        {"right PIN", {"1234"}, false, {ask}, true},
        {"wrong, then right", {"0000", "1234"}, false, {ask, again}, true},
        {"box closed", {std::nullopt}, false, {ask}, false},
        {"task cancelled", {"1234"}, true, {}, false},
    };
    PinArchive a;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramWindow w;
        w.app.fido_backend = [&a](FidoPinPrompt prompt) { return a.backend(std::move(prompt)); };
        w.dialogs.secrets.assign(c.pins.begin(), c.pins.end());
        w.app.flow.write()->remembered_password = SecretBuffer::from_slice(std::string_view("haslo"));
        open_archive(w.app, a.archive, OpenPurpose::browse);
        EXPECT_EQ(w.at(ctl::progress_title).text, "Otwieranie - dotknij klucza FIDO2");
        if (c.cancel_first) {
            ASSERT_TRUE(w.waiting->take(WindowMessage::fido_pin));
            cancel_task(w.app);
            EXPECT_EQ(on_fido_pin(w.app), Delivery::handled);
        } else {
            for (std::size_t i = 0; i < c.shown.size(); ++i) w.answer_pin();
        }
        w.finish();
        EXPECT_EQ(w.dialogs.shown, c.shown);
        EXPECT_TRUE(w.dialogs.secrets.empty() || c.cancel_first);
        if (c.opened) {
            EXPECT_EQ(w.app.page, Page::contents);
            EXPECT_EQ(w.at(ctl::contents_title).text, "fido.varlo");
        } else {
            EXPECT_EQ(w.app.page, Page::result);
            EXPECT_EQ(w.at(ctl::result_title).text, "Przerwano");
        }
    }
}

// A password typed with "remember" goes into the vault under the archive's
// name; once the vault is open in a later session, the same archive opens
// with it without asking.
TEST(OpenWithVaultTest, ARememberedPasswordOpensTheArchiveNextTime) {
    Archives a;
    testing::ScopedDataDir data;
    test::TempDir config;
    test::ScopedEnv config_home{"XDG_CONFIG_HOME", config.path().string()};
    set_vault_kdf_for_tests(KdfParams{8, 1, 1});
    ProgramWindow w;
    ProgramHandlers handlers;
    open_archive(w.app, a.aes, OpenPurpose::browse);
    ASSERT_EQ(w.app.page, Page::password);
    set_text(w.app, ctl::password_field, "tajne");
    w.app.remember_password = true;
    dispatch_command(w.app, ctl::enter, handlers);
    w.finish();
    ASSERT_EQ(w.app.page, Page::contents);
    EXPECT_FALSE(w.app.remember_password);

    // A new session: nothing held, the vault read from its file again.
    w.program.discard_pending_secrets(w.app);
    EXPECT_FALSE(w.app.flow.read()->vault);
    go_home(w.app);
    open_archive(w.app, a.aes, OpenPurpose::browse);
    ASSERT_EQ(w.app.page, Page::password);  // a closed vault is not read
    open_vault_page(w.app);
    ASSERT_TRUE(w.app.flow.read()->vault);
    EXPECT_EQ(w.app.flow.read()->vault->entries.at(0).label, "aes.zip");
    open_archive(w.app, a.aes, OpenPurpose::browse);
    EXPECT_EQ(w.at(ctl::progress_title).text, "Otwieranie archiwum");
    w.finish();
    EXPECT_EQ(w.app.page, Page::contents);
    EXPECT_EQ(w.app.flow.read()->remembered_password->view(), "tajne");
    set_vault_kdf_for_tests(std::nullopt);
}

// ---- Rows while an archive opens ----

bool on_page(const AppState& app, Page page, ControlId id) {
    const std::vector<ControlId> ids = page_controls(app, page);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A tar's rows reach the contents list while its walk goes on: the first
// one at once, then the others, each batch taken on a rows_arrived message
// before the open has ended (the worker waits in that message's post). The
// list grows without starting again, and the archive that opens holds every
// row. An open that fails or is cancelled after its first rows ends as any
// other open does, and the list forgets them.
TEST(WalkedRowsTest, TheContentsListGetsRowsBeforeTheOpenEnds) {
    test::TempDir t;
    constexpr int FILES = 40;
    std::string names;
    for (int i = 0; i < FILES; ++i) {
        const std::string name = fmt::format("plik-{:02}.txt", i);
        test::write_file(t / "src" / name, std::string(3000, static_cast<char>('a' + i % 26)));
        names += name + " ";
    }
    const std::string src = test::shell_quote((t / "src").string());
    ASSERT_EQ(test::run_tool("cd " + src + " && tar -cf ../whole.tar " + names).first, 0);
    ASSERT_EQ(test::run_tool("cd " + src + " && tar -cJf ../whole.tar.xz " + names).first, 0);
    // Cut in the data of the second file: one row, then the damage.
    test::write_file(t / "cut.tar",
                     test::read_file(t / "whole.tar").substr(0, 512 + 3072 + 512 + 1000));
    enum class End { opened, damaged, cancelled };
    const struct {
        const char* archive;
        End end;
    } cases[] = {
        {"whole.tar.xz", End::opened},
        {"whole.tar", End::opened},
        {"cut.tar", End::damaged},
        {"whole.tar", End::cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive + std::string(c.end == End::cancelled ? " cancelled" : ""));
        ProgramWindow w;
        ShellEvents events(w.app);
        w.waiting->hold(WindowMessage::rows_arrived);
        open_archive(w.app, t / c.archive, OpenPurpose::browse);
        ASSERT_EQ(w.app.page, Page::progress);
        EXPECT_FALSE(on_page(w.app, Page::progress, ctl::contents_list));

        ASSERT_TRUE(w.waiting->take(WindowMessage::rows_arrived));
        EXPECT_EQ(on_rows_arrived(w.app), Delivery::handled);
        EXPECT_EQ(w.app.page, Page::progress);
        // The page tells how far the walk read, as an extraction's does.
        on_progress_timer(w.app, std::chrono::steady_clock::now());
        EXPECT_TRUE(w.at(ctl::progress_status).text.starts_with("Przeglądanie plików  ·  "))
            << w.at(ctl::progress_status).text;
        EXPECT_TRUE(w.at(ctl::contents_list).visible);
        EXPECT_TRUE(on_page(w.app, Page::progress, ctl::contents_list));
        EXPECT_EQ(w.at(ctl::contents_list).item_count, 1u);
        EXPECT_EQ(events.list_cell(ctl::contents_list, 0, 0), "plik-00.txt");
        EXPECT_EQ(events.list_cell(ctl::contents_list, 0, 1), format_size(3000));
        EXPECT_EQ(events.list_cell(ctl::contents_list, 1, 0), "");
        // The list lies between the progress lines and Cancel.
        EXPECT_GT(w.at(ctl::contents_list).rect.top, w.at(ctl::progress_current).rect.bottom);
        EXPECT_LT(w.at(ctl::contents_list).rect.bottom, w.at(ctl::progress_cancel).rect.top);
        const int resets = w.at(ctl::contents_list).item_resets;

        if (c.end == End::opened) {
            // The rest: each later wake-up (the last one at the walk's end)
            // is taken while the open still runs, and the list grows in place.
            while (w.at(ctl::contents_list).item_count < static_cast<std::size_t>(FILES)) {
                w.waiting->pass();
                ASSERT_TRUE(w.waiting->take(WindowMessage::rows_arrived));
                EXPECT_FALSE(w.waiting->was_posted(WindowMessage::task_done));
                EXPECT_EQ(on_rows_arrived(w.app), Delivery::handled);
            }
            EXPECT_EQ(w.at(ctl::contents_list).item_resets, resets);
            EXPECT_EQ(events.list_cell(ctl::contents_list, 1, 0), "plik-01.txt");
            EXPECT_EQ(events.list_cell(ctl::contents_list, FILES - 1, 0),
                      fmt::format("plik-{:02}.txt", FILES - 1));
        }
        if (c.end == End::cancelled) cancel_task(w.app);
        // The worker waits in its post: the open has not ended.
        EXPECT_TRUE(w.app.flow.read()->task);
        EXPECT_FALSE(w.waiting->was_posted(WindowMessage::task_done));

        w.waiting->release();
        w.finish();
        EXPECT_TRUE(w.app.flow.read()->walked_rows.empty());
        if (c.end == End::opened) {
            ASSERT_EQ(w.app.page, Page::contents);
            const std::shared_ptr<const OpenedArchive> opened = w.app.flow.read()->opened_archive;
            ASSERT_TRUE(opened);
            ASSERT_EQ(opened->entries().size(), static_cast<std::size_t>(FILES));
            EXPECT_EQ(w.at(ctl::contents_list).item_count, static_cast<std::size_t>(FILES));
            // Grown, never started again: what the user selected stays.
            EXPECT_EQ(w.at(ctl::contents_list).item_resets, resets);
            EXPECT_EQ(events.list_cell(ctl::contents_list, 0, 0), "plik-00.txt");
            EXPECT_EQ(events.list_cell(ctl::contents_list, FILES - 1, 0),
                      fmt::format("plik-{:02}.txt", FILES - 1));
            EXPECT_NE(w.at(ctl::contents_summary).text.find("40 plików"), std::string::npos)
                << w.at(ctl::contents_summary).text;
            EXPECT_NE(w.at(ctl::contents_checksum).text, "");
        } else {
            EXPECT_EQ(w.app.page, Page::result);
            EXPECT_FALSE(w.app.flow.read()->opened_archive);
            EXPECT_EQ(w.at(ctl::contents_list).item_count, 0u);
            EXPECT_EQ(events.list_cell(ctl::contents_list, 0, 0), "");
            if (c.end == End::damaged) {
                EXPECT_EQ(w.at(ctl::result_title).text, "Nie udało się otworzyć archiwum");
                EXPECT_NE(w.at(ctl::result_text).text.find("Archiwum uszkodzone"),
                          std::string::npos)
                    << w.at(ctl::result_text).text;
            } else {
                EXPECT_EQ(w.at(ctl::result_title).text, "Przerwano");
            }
        }
        // The next task's progress page shows no list.
        EXPECT_FALSE(on_page(w.app, Page::progress, ctl::contents_list));
    }
}

// An open that reads the whole archive to list it (a tar, compressed or
// not) tells how far it got, as an extraction does: steps of its listing
// from the stream's start to its total, every one before the fingerprint's,
// whether its rows go to the window as they are met or stay in the archive.
TEST(OpenProgressTest, AListingThatReadsTheArchiveThroughMovesTheBar) {
    test::TempDir t;
    // Enough data for several pieces of the stream.
    std::string names;
    for (int i = 0; i < 6; ++i) {
        std::string text;
        for (int line = 0; text.size() < 300000; ++line)
            text += fmt::format("{} {}\n", i, line * 7919);
        const std::string name = fmt::format("plik-{}.txt", i);
        test::write_file(t / "src" / name, text);
        names += name + " ";
    }
    const std::string src = test::shell_quote((t / "src").string());
    const std::pair<const char*, const char*> made[] = {
        {"a.tar", "tar -cf"},
        {"a.tar.gz", "tar -czf"},
        {"a.tar.xz", "tar -cJf"},
        {"a.tar.zst", "tar --zstd -cf"},
    };
    for (const auto& [name, command] : made) {
        ASSERT_EQ(
            test::run_tool("cd " + src + " && " + command + " ../" + name + " " + names).first, 0);
        for (const bool rows : {false, true}) {
            SCOPED_TRACE(name + std::string(rows ? ", rows to the window" : ""));
            std::mutex mutex;
            std::vector<Progress> told;
            const ProgressFn progress = [&](const Progress& p) {
                std::lock_guard lock(mutex);
                told.push_back(p);
            };
            OpenRequest request;
            request.archive = t / name;
            TaskState state;
            testing::FakePoster poster;
            std::optional<WindowRows> window_rows;
            if (rows) window_rows.emplace(state, poster);
            const CancelFlag& cancel = state.cancel();
            TaskOutcome outcome = open_with_candidates(
                request, progress, window_rows ? &*window_rows : nullptr, &cancel);
            ASSERT_TRUE(std::holds_alternative<OpenedOutcome>(outcome));
            EXPECT_EQ(std::get<OpenedOutcome>(outcome).rows_walked, rows);
            EXPECT_EQ(state.take_rows().rows.size(), rows ? 6u : 0u);

            std::lock_guard lock(mutex);
            const auto hashing = std::find_if(told.begin(), told.end(), [](const Progress& p) {
                return p.phase == ProgressPhase::hashing;
            });
            ASSERT_NE(hashing, told.end());
            const std::vector<Progress> listing(told.begin(), hashing);
            ASSERT_GE(listing.size(), 2u);
            for (std::size_t i = 0; i < listing.size(); ++i) {
                EXPECT_EQ(listing[i].phase, ProgressPhase::scanning) << i;
                EXPECT_EQ(listing[i].total, listing.front().total) << i;
                if (i > 0) {
                    EXPECT_GE(listing[i].done, listing[i - 1].done) << i;
                }
            }
            // The decoded bytes the walk took start at the stream's start;
            // the archive's own bytes (a gzip or zstd stream without its
            // length) may all be read ahead by the decoding thread before.
            if (!listing.front().counts_archive) {
                EXPECT_LT(listing.front().done, listing.front().total);
            }
            EXPECT_EQ(listing.back().done, listing.back().total);
            EXPECT_TRUE(std::all_of(hashing, told.end(), [](const Progress& p) {
                return p.phase == ProgressPhase::hashing;
            }));
        }
    }
}

// The rows a walk hands to the window are the rows the archive's own open
// gives, whatever the tar family's compression and whatever the tar holds
// (folders, a symbolic link, a hard link, a pipe): the opened archive and
// the list show those, in their order.
TEST(WalkedRowsTest, TheRowsShownAreTheRowsOfTheArchive) {
    test::TempDir t;
    test::write_file(t / "src" / "dane" / "a.txt", "abc");
    test::write_file(t / "src" / "dane" / "głęboko" / "b.txt", std::string(5000, 'b'));
    fs::create_directories(t / "src" / "pusty");
    fs::create_symlink("dane/a.txt", t / "src" / "dowiazanie");
    fs::create_hard_link(t / "src" / "dane" / "a.txt", t / "src" / "twardy");
    ASSERT_EQ(::mkfifo((t / "src" / "rura").c_str(), 0600), 0);
    const std::string src = test::shell_quote((t / "src").string());
    for (const char* made : {"tar -cf ../a.tar", "tar -czf ../a.tar.gz", "tar -cjf ../a.tar.bz2",
                             "tar -cJf ../a.tar.xz", "tar --zstd -cf ../a.tar.zst"}) {
        SCOPED_TRACE(made);
        ASSERT_EQ(test::run_tool("cd " + src + " && " + made + " dane pusty dowiazanie twardy rura")
                      .first,
                  0);
        const fs::path archive = t / std::string(made).substr(std::string(made).find("../") + 3);
        auto own = open_any(archive, Credentials{});
        ASSERT_TRUE(own) << own.error().message();
        ProgramWindow w;
        ShellEvents events(w.app);
        open_archive(w.app, archive, OpenPurpose::browse);
        w.finish();
        ASSERT_EQ(w.app.page, Page::contents);
        const std::shared_ptr<const OpenedArchive> opened = w.app.flow.read()->opened_archive;
        ASSERT_TRUE(opened);
        const Listing shown = opened->entries();
        const Listing expected = own->entries();
        ASSERT_EQ(shown.size(), expected.size());
        EXPECT_GE(shown.size(), 8u);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            EXPECT_EQ(shown[i], expected[i]) << expected[i].path;
            EXPECT_EQ(events.list_cell(ctl::contents_list, i, 0), listing_cell(expected[i], 0));
        }
        EXPECT_EQ(w.at(ctl::contents_list).item_count, expected.size());
        EXPECT_EQ(w.at(ctl::contents_summary).text, contents_summary(*own));
    }
}

// Only an open for the contents page shows its rows: one that unpacks or
// tests goes on to its task as before, and the archive it hands on holds
// every row.
TEST(WalkedRowsTest, AnOpenForUnpackingShowsNoRows) {
    test::TempDir t;
    test::write_file(t / "src" / "a.txt", "abc");
    test::write_file(t / "src" / "b.txt", "def");
    ASSERT_EQ(test::run_tool("cd " + test::shell_quote((t / "src").string()) +
                             " && tar -cJf ../a.tar.xz a.txt b.txt")
                  .first,
              0);
    ProgramWindow w;
    open_archive(w.app, t / "a.tar.xz", OpenPurpose::verify);
    ASSERT_EQ(w.app.page, Page::progress);
    w.finish();
    EXPECT_FALSE(w.waiting->was_posted(WindowMessage::rows_arrived));
    const std::shared_ptr<const OpenedArchive> opened = w.app.flow.read()->opened_archive;
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->entries().size(), 2u);
    EXPECT_FALSE(on_page(w.app, Page::progress, ctl::contents_list));
    w.finish();
    EXPECT_EQ(w.app.page, Page::result);
}

}  // namespace
}  // namespace varlo::gui

namespace varlo::gui {
namespace {

// Every extension a format is known by is dropped from the folder's name,
// the tar family's short ones and those of the formats only read included.
TEST(DefaultExtractFolderTest, StripsEveryKnownFormatExtension) {
    test::TempDir dir;
    for (const char* ext : {"lzh", "lha", "arj", "cpio", "tbz2", "txz", "tzst", "TZST"})
        EXPECT_EQ(default_extract_folder(dir / (std::string("dane.") + ext)), dir / "dane") << ext;
}

}  // namespace
}  // namespace varlo::gui
