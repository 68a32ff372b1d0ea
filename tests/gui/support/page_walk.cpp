#include "tests/gui/support/page_walk.h"

#include <chrono>

#include <gtest/gtest.h>
#include <string>

#include "core/engine/pack.h"
#include "core/formats/mod.h"
#include "core/services/i18n.h"
#include "core/services/update.h"
#include "core/services/vault.h"
#include "gui/entropy.h"
#include "gui/flow.h"
#include "gui/flow_pack.h"
#include "gui/flow_send.h"
#include "gui/flow_tools.h"
#include "gui/linkscan.h"
#include "gui/preview.h"
#include "tests/support/container_builder.h"
#include "tests/support/own_archive.h"
#include "tests/support/seams.h"

namespace varlo::gui::testing {

void QueuedPoster::post(WindowMessage m) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(m);
    }
    posted_.notify_all();
}

WindowMessage QueuedPoster::next() {
    std::unique_lock lock(mutex_);
    posted_.wait(lock, [&] { return !queue_.empty(); });
    const WindowMessage m = queue_.front();
    queue_.pop_front();
    return m;
}

std::optional<WindowMessage> QueuedPoster::try_next() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    const WindowMessage m = queue_.front();
    queue_.pop_front();
    return m;
}

namespace {

// A password the program rates strong, one it rates weak.
constexpr std::string_view STRONG = "Xq#7-wolf-Lamp-9!river";
constexpr std::string_view WEAK = "abcdefgh";

void own_archive(const fs::path& out, std::vector<test::BuilderItem> items, bool password,
                 std::optional<std::string> key) {
    test::ContainerSpec spec;
    spec.suite = password ? Suite::aes256 : Suite::none;
    spec.items = std::move(items);
    spec.key_file_content = std::move(key);
    test::write_single(out, test::build_container(spec).bytes);
}

}  // namespace

PageWalk::PageWalk(AppState& app, FakeDialogs& dialogs)
    : app_(app),
      dialogs_(dialogs),
      appdata_("APPDATA", (dir_ / "appdata").string()),
      config_("XDG_CONFIG_HOME", (dir_ / "config").string()),
      runtime_("XDG_RUNTIME_DIR", (dir_ / "runtime").string()),
      data_home_("XDG_DATA_HOME", (dir_ / "share").string()) {
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    set_vault_kdf_for_tests(KdfParams{8, 1, 1});
    flows_.bind_handlers(handlers_);
    saved_flows_ = app_.flows;
    saved_poster_ = app_.poster;
    saved_dialogs_ = app_.dialogs;
    app_.flows = &flows_;
    app_.poster = poster_;
    app_.dialogs = &dialogs_;
    // Update checks and folder sizing stay in the walk's hands.
    app_.start_background = [](std::function<void()> body) {
        body();
        return true;
    };
    make_fixtures();
}

PageWalk::~PageWalk() {
    discard_pending_secrets(app_);
    app_.flows = saved_flows_;
    app_.poster = saved_poster_;
    app_.dialogs = saved_dialogs_;
    set_vault_kdf_for_tests(std::nullopt);
}

void PageWalk::make_fixtures() {
    inputs_ = dir_ / "data";
    text_file_ = inputs_ / "notes.txt";
    test::write_file(text_file_, "Lorem ipsum dolor sit amet.\n");
    test::write_file(inputs_ / "table.csv", "1;2;3\n");
    test::write_file(inputs_ / "sub" / "more.txt", "more\n");
    std::string large;
    while (large.size() <= 1100000) large += "A line of a long text file.\n";
    plain_own_ = dir_ / "plain.varlo";
    own_archive(plain_own_,
                {{"docs", "", true},
                 {"docs/notes.txt", "Lorem ipsum.\n"},
                 {"docs/picture.png", "not a picture"},
                 {"docs/manual.pdf", "%PDF-1.4 not much"},
                 {"docs/data.bin", std::string("\x00\x01\x02", 3)},
                 {"docs/large.txt", large}},
                false, std::nullopt);
    locked_own_ = dir_ / "locked.varlo";
    own_archive(locked_own_, {{"a.txt", "abc"}}, true, std::nullopt);
    keyed_own_ = dir_ / "keyed.varlo";
    own_archive(keyed_own_, {{"a.txt", "abc"}}, true, std::string("key"));
    plain_zip_ = dir_ / "plain.zip";
    ASSERT_TRUE(test::pack_zip_archive({inputs_}, plain_zip_, nullptr));
    locked_zip_ = dir_ / "locked.zip";
    ASSERT_TRUE(test::pack_zip_archive({inputs_}, locked_zip_, "tajne-haslo"));
    missing_ = dir_ / "missing.zip";
    key_file_ = dir_ / "key.vrlkey";
    test::write_file(key_file_, "key");
}

void PageWalk::click(ControlId id) {
    route_command(app_, id, Notification::clicked);
}

void PageWalk::type(ControlId id, std::string_view text) {
    set_text(app_, id, text);
    route_command(app_, id, Notification::changed);
}

void PageWalk::deliver(WindowMessage m) {
    switch (m) {
        case WindowMessage::task_done: (void)on_task_done(app_); break;
        case WindowMessage::batch_next: (void)on_batch_next(app_); break;
        case WindowMessage::send_sizes: flows_.show_send_sizes(app_); break;
        case WindowMessage::update_result: flows_.on_update_result(app_); break;
        case WindowMessage::close:
        case WindowMessage::fido_pin: break;
    }
}

void PageWalk::settle() {
    for (;;) {
        const bool running = app_.flow.read()->task != nullptr;
        const std::optional<WindowMessage> m =
            running ? std::optional(poster_->next()) : poster_->try_next();
        if (!m) return;
        deliver(*m);
    }
}

void PageWalk::stop(std::string_view step) {
    // Every file chosen and every answer given so far was asked for: no
    // command was refused on the way.
    EXPECT_TRUE(dialogs_.chosen.empty() && dialogs_.answers.empty()) << "before " << step;
    if (hooks_ && hooks_->visit) hooks_->visit(step);
}

void PageWalk::run(const WalkHooks& hooks) {
    hooks_ = &hooks;
    home_and_menus();
    pack_pages();
    entropy_page();
    progress_page();
    password_page();
    contents_and_preview();
    batches();
    result_pages();
    send_pages();
    vault_page();
    boxes();
    hooks_ = nullptr;
}

void PageWalk::home_and_menus() {
    set_menu_bar(app_, build_menu());
    show_page(app_, Page::home);
    stop("home");
}

void PageWalk::pack_pages() {
    flows_.open_pack_page(app_, {inputs_}, true);
    stop("pack");
    // A profile of the plain options, then every strength class.
    type(273, "Mine");
    click(274);
    stop("pack options, profile saved");
    click(275);
    for (std::string_view password : {std::string_view("a"), std::string_view("Abcdefgh1"), WEAK,
                                      STRONG, std::string_view("Xq#7-wolf-Lamp-9!river-Tide-42")}) {
        type(211, password);
        stop("pack, strength");
    }
    type(211, "abc");
    type(214, "abc");
    click(221);
    stop("pack, short password");
    type(211, "abcdefgh1234");
    type(214, "abcdefgh1235");
    click(221);
    stop("pack, passwords differ");
    click(227);
    stop("pack, empty vault");
    // A weak password is asked about; an existing output too.
    type(211, WEAK);
    type(214, WEAK);
    click(221);
    stop("pack, weak password question");
    test::write_file(fs::path(get_text(app_, 203)), "taken");
    type(211, STRONG);
    type(214, STRONG);
    click(221);
    stop("pack, output exists question");
    fs::remove(fs::path(get_text(app_, 203)));

    click(228);
    stop("options, own format");
    click(261);
    stop("options, mail parts");
    click(264);
    stop("options, self-extracting");
    click(265);
    stop("options, deleting sources");
    click(266);
    dialogs_.chosen.push_back({key_file_});
    click(268);
    stop("options, key file");
    click(271);
    click(275);
    stop("pack, every option");
    type(211, STRONG);
    type(214, STRONG);
    click(221);
    stop("pack, deleting question");
    dialogs_.answers.push_back(true);
    click(221);
    stop("pack, no self-extracting stub");
    click(228);
    click(271);
    click(264);
    click(265);
    click(260);
    click(253);
    stop("options, ZIP");
    click(254);
    stop("options, 7z");
    click(255);
    stop("options, tar.gz");
    click(275);
    stop("pack, tar.gz");
    click(209);
    type(211, STRONG);
    type(214, STRONG);
    click(221);
    stop("pack, tar.gz with a password");
    click(228);
    click(252);
    click(275);
}

void PageWalk::entropy_page() {
    // A pack that waits for mouse randomness: the job is parked, never run.
    if (!app_.mouse_entropy) click(1500);
    if (!app_.encrypt) click(209);
    app_.flow.write()->pack_key_file.reset();
    type(211, STRONG);
    type(214, STRONG);
    click(221);
    stop("entropy, collecting");
    if (!app_.entropy.read()->has_value()) {
        ADD_FAILURE() << "the pack did not wait for randomness: \"" << get_text(app_, 222) << "\"";
        return;
    }
    const Rect field = app_.entropy.read()->value().field;
    for (int i = 0; i < 240; ++i)
        on_mouse_move(app_, field.left + 5 + (i * 7) % std::max(field.width() - 10, 1),
                      field.top + 5 + (i * 13) % std::max(field.height() - 10, 1));
    stop("entropy, samples");
    click(1503);
    click(1500);
    stop("pack, after randomness");
    handlers_.go_home(app_);
}

void PageWalk::progress_page() {
    // A checksum of one small file: its page as started, then every phase of
    // the status line while the finished task is still registered.
    dialogs_.chosen.push_back({text_file_});
    click(1202);
    stop("progress, started");
    for (;;) {
        const WindowMessage m = poster_->next();
        if (m == WindowMessage::task_done) break;
        deliver(m);
    }
    std::shared_ptr<TaskState> task = app_.flow.read()->task;
    for (ProgressPhase phase :
         {ProgressPhase::scanning, ProgressPhase::deriving_key, ProgressPhase::packing,
          ProgressPhase::unpacking, ProgressPhase::verifying, ProgressPhase::finishing,
          ProgressPhase::splitting, ProgressPhase::hashing, ProgressPhase::documents}) {
        Progress p;
        p.current = "notes.txt";
        p.done = 40;
        p.total = 100;
        p.threads = 3;
        p.phase = phase;
        task->store_progress(p);
        on_progress_timer(app_, task->started() + std::chrono::seconds(2));
        stop("progress, phase");
    }
    click(404);
    stop("progress, cancelling");
    task.reset();
    (void)on_task_done(app_);
    settle();
    stop("result, checksums");
    click(605);
}

void PageWalk::password_page() {
    dialogs_.chosen.push_back({locked_zip_});
    click(1002);
    stop("password");
    click(309);
    stop("password, empty");
    type(304, "wrong");
    click(309);
    settle();
    stop("password, wrong");
    click(308);
    dialogs_.chosen.push_back({keyed_own_});
    click(1002);
    stop("password, key file needed");
    click(308);
}

void PageWalk::contents_and_preview() {
    dialogs_.chosen.push_back({locked_own_});
    click(1002);
    type(304, "haslo-testowe");
    click(309);
    settle();
    stop("contents, encrypted");
    click(509);

    dialogs_.chosen.push_back({plain_own_});
    click(1002);
    settle();
    stop("contents");
    click(512);
    stop("contents, nothing selected");
    const std::shared_ptr<const OpenedArchive> opened = app_.flow.read()->opened_archive;
    if (!opened) {
        ADD_FAILURE() << "the archive did not open: " << get_text(app_, 601) << " "
                      << get_text(app_, 602);
        return;
    }
    const Listing listing = opened->entries();
    for (std::size_t row = 0; row < listing.size(); ++row) {
        if (listing[row].is_dir()) continue;
        hooks_->select_rows(503, {row});
        click(512);
        settle();
        stop("preview");
        click(804);
    }
    click(507);
    settle();
    stop("result, verified");
    click(605);

    // Unpacked twice into the same folder: the second run renames.
    for (const char* step : {"result, unpacked", "result, unpacked with renames"}) {
        dialogs_.chosen.push_back({plain_own_});
        click(1002);
        settle();
        set_text(app_, 505, (dir_ / "out").string());
        click(508);
        settle();
        stop(step);
        click(605);
    }
}

void PageWalk::batches() {
    dialogs_.chosen.push_back({plain_own_, plain_zip_, missing_, locked_zip_});
    click(1201);
    settle();
    stop("password, in a batch");
    click(308);
    settle();
    stop("result, verified batch");
    click(605);

    app_.flow.write()->batch.emplace(BatchKind::unpack_folder,
                                     std::vector<fs::path>{plain_own_, plain_zip_});
    flows_.run_next_batch_item(app_);
    settle();
    stop("result, unpacked batch");
    click(605);
}

void PageWalk::result_pages() {
    PackReport pack;
    pack.output = dir_ / "out.varlo.001";
    pack.parts = {dir_ / "out.varlo.001", dir_ / "out.varlo.002"};
    pack.files = 12;
    pack.dirs = 3;
    pack.bytes_in = 5000000;
    pack.bytes_out = 2100000;
    pack.encryption = "AES-256-GCM";
    pack.threads = 4;
    pack.seconds = 2.5;
    pack.skipped = {"a.lnk"};
    pack.changed = {"log.txt"};
    pack.deleted = 12;
    pack.warnings = {"warning"};
    flows_.show_pack_result(app_, PackedOutcome{pack});
    stop("result, packed");

    ExtractReport extracted;
    extracted.destination = dir_ / "out";
    extracted.files = 5;
    extracted.dirs = 1;
    extracted.bytes = 123456;
    extracted.mismatched = {"b.txt"};
    extracted.unsafe_paths = {"../evil.txt"};
    extracted.links_skipped = {"link"};
    extracted.suspicious = {"invoice\u202Efdp.exe"};
    extracted.renamed = {{"a.txt", "a (2).txt"}};
    extracted.motw_applied = 5;
    extracted.warnings = {"warning"};
    extracted.threads = 2;
    extracted.seconds = 1;
    flows_.show_extract_result(app_, extracted, false);
    stop("result, extracted with every list");
    extracted.unsafe_paths.clear();
    flows_.show_extract_result(app_, extracted, false);
    stop("result, extracted with mismatches");
    ExtractReport tested;
    tested.files = 3;
    tested.verified = 3;
    flows_.show_extract_result(app_, tested, true);
    stop("result, tested");
    tested.verified = 0;
    flows_.show_extract_result(app_, tested, true);
    stop("result, tested without checksums");

    CheckReport check;
    check.ok = {"a.txt"};
    check.mismatched = {"b.txt"};
    check.missing = {"c.txt"};
    flows_.show_check_result(app_, CheckedOutcome{check});
    stop("result, checksum file");
    check.mismatched.clear();
    check.missing.clear();
    flows_.show_check_result(app_, CheckedOutcome{check});
    stop("result, checksum file matching");

    RepairReport repair;
    repair.format = "Varlo";
    repair.recovered = {"a.txt"};
    repair.bytes = 1000;
    repair.damaged = {"b.txt (uszkodzone ramki: 1)"};
    repair.lost = {"c.txt"};
    repair.fragments = {"odzyskane/fragment_0001.bin"};
    flows_.show_repair_result(app_, RepairedOutcome{repair});
    stop("result, repaired in part");
    repair.damaged.clear();
    repair.lost.clear();
    repair.fragments.clear();
    flows_.show_repair_result(app_, RepairedOutcome{repair});
    stop("result, repaired whole");

    FileDigest ok;
    ok.path = text_file_;
    ok.size = 28;
    ok.sha256 = std::string(64, 'a');
    ok.others = {{"SHA-512", std::string(128, 'b')}};
    FileDigest failed;
    failed.path = dir_ / "gone.txt";
    failed.error = "No such file or directory";
    flows_.show_hash_result(app_, HashedOutcome{{ok, failed}});
    stop("result, checksums with a failure");

    LinksOutcome links;
    links.entries.push_back(
        {dir_ / "a.pdf", Report{{{"https://example.com/", "PDF /URI"}}, {"note"}}});
    links.entries.push_back({dir_ / "b.txt", Report{}});
    links.entries.push_back({dir_ / "c.html", std::string("error")});
    flows_.show_link_report(app_, links);
    stop("result, links");

    for (const char* task :
         {"pack", "open", "verify", "repair", "extract", "hash", "check", "links", "send"}) {
        for (const CoreError& e :
             {CoreError::corrupted("x"), CoreError::tampered("x"), CoreError::limit("x"),
              CoreError::cancelled(), CoreError::invalid_input("x")}) {
            flows_.show_task_error(app_, e, task);
            stop("result, failure");
        }
    }

    for (Channel channel : {Channel::mail, Channel::cloud, Channel::media}) {
        SendReport sent;
        sent.folder = dir_ / "DoWysylki_P";
        sent.receipt = sent.folder / "zostaje_u_nadawcy" / "RAPORT_PRZESYLKI.pdf";
        sent.parts.resize(channel == Channel::mail ? 3 : 0);
        sent.archive_sha256 = std::string(64, 'c');
        sent.short_sum = "CCCC-CCCC";
        sent.encryption = "AES-256-GCM";
        sent.files = 3;
        sent.seconds = 2;
        app_.channel = channel;
        app_.flow.write()->shipment_password =
            SecretBuffer::from_slice(std::string_view("pass-phrase"));
        flows_.show_send_result(app_, SentOutcome{sent});
        stop("result, shipment");
    }
    app_.channel = Channel::mail;
    click(605);
}

void PageWalk::send_pages() {
    flows_.open_send_page(app_, {inputs_, text_file_});
    stop("send, measuring");
    settle();
    stop("send");
    click(709);
    stop("send, cloud");
    click(710);
    stop("send, media");
    click(708);
    click(723);
    stop("send, confirmation open");
    type(717, "abc");
    click(732);
    stop("send, short password");
    type(717, "abcdefgh");
    type(720, "abcdefgi");
    click(732);
    stop("send, passwords differ");
    click(721);
    stop("send, generated password");
    click(732);
    stop("send summary");
    click(1500);
    stop("send summary, randomness");
    click(1500);
    click(745);
    click(714);
    stop("send, without password");
    click(732);
    stop("send summary, without password");
    click(745);
    click(714);
    click(731);
}

void PageWalk::vault_page() {
    click(1209);
    stop("vault");
    click(908);
    stop("vault, no name");
    type(904, "Case A");
    click(908);
    stop("vault, no password");
    type(904, "Case A");
    type(906, "password-a");
    click(908);
    stop("vault, saved");
    click(910);
    stop("vault, nothing selected");
    hooks_->select_rows(902, {0});
    click(910);
    stop("vault, copied");
    click(911);
    stop("vault, master password asked");
    type(906, "short");
    click(911);
    stop("vault, master password weak");
    type(906, STRONG);
    dialogs_.secrets.push_back(std::string(STRONG));  // typed again to confirm it
    click(911);
    stop("vault, master password set");
    click(913);
    close_vault(app_);

    // The pack page's vault button with a locked vault, then with entries.
    flows_.open_pack_page(app_, {inputs_}, true);
    click(227);
    stop("vault, locked from the pack page");
    type(906, "wrong");
    click(908);
    stop("vault, wrong master password");
    type(906, STRONG);
    click(908);
    stop("vault, unlocked");
    flows_.open_pack_page(app_, {inputs_}, true);
    click(227);
    stop("pack, password from the vault");
    handlers_.go_home(app_);
    click(1209);
    dialogs_.answers.push_back(true);
    click(911);
    stop("vault, master password removed");
    click(913);
}

void PageWalk::boxes() {
    show_page(app_, Page::home);
    for (ControlId id :
         {ControlId{1301}, ControlId{1203}, ControlId{1211}, ControlId{1204}, ControlId{1205}}) {
        click(id);
        stop("box");
    }
    dialogs_.chosen.push_back({dir_ / "new.vrlkey"});
    click(1210);
    stop("box, key file");
    app_.flow.write()->settings.update_url = "https://update.example/manifest.json";
    // The update check answers from here: the newest version, then a newer one.
    const auto saved_check = update_actions().check;
    for (const bool newer : {false, true}) {
        update_actions().check = [newer](std::string_view) -> Result<update::UpdateCheck> {
            update::UpdateCheck c;
            c.current = "1.0.0";
            c.latest = newer ? "1.1.0" : "1.0.0";
            c.notes = "notes";
            c.newer = newer;
            return c;
        };
        click(1302);
        settle();
        stop("box, update check");
    }
    update_actions().check = saved_check;
    // The language chosen away from home waits for a restart.
    flows_.open_pack_page(app_, {inputs_}, false);
    const Language language = current_language();
    click(static_cast<ControlId>(1400 + (language == Language::en ? 2 : 1)));
    stop("box, language");
    handlers_.go_home(app_);
    click(1105);
    (void)on_close(app_);
    stop("box, close protection");
    click(1105);
    on_drop(app_, {dir_ / "a.pdf"});
    stop("box, dropped document");
    handlers_.go_home(app_);
    // Every file dialog once.
    for (ControlId id : {ControlId{101}, ControlId{102}, ControlId{103}, ControlId{105},
                         ControlId{1201}, ControlId{1206}, ControlId{1207}, ControlId{1208}}) {
        click(id);
        handlers_.go_home(app_);
    }
    stop("file dialogs");
}

}  // namespace varlo::gui::testing
