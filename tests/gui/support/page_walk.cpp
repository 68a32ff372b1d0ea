/*
 * Steps the program's pages through a fixed script of clicks and typed text and reports each state
 * worth looking at to a caller's hook. The constructor points the environment at its own
 * directory, puts the walk's flows, message queue and fake dialogs into the app and builds fixture
 * archives; the destructor puts the saved pointers back. Messages posted by tasks wait in the
 * queue until settle() delivers them on the walking thread, so a state between two messages can be
 * held and shown. run() plays the sections in an order that matters, because toggles, the chosen
 * format and the vault's contents carry over from one to the next.
 */
#include "tests/gui/support/page_walk.h"

#include <chrono>

#include <gtest/gtest.h>
#include <string>

#include "core/base/digests.h"
#include "core/formats/mod.h"
#include "core/jobs/pack.h"
#include "core/services/i18n.h"
#include "core/services/send.h"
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
        // The inner scope releases the mutex before the notify, so the woken thread does not run
        // straight into a lock that is still held.
        std::lock_guard lock(mutex_);
        queue_.push_back(m);
    }
    posted_.notify_all();
}

// Blocks until a message arrives, so call it only while something is still going to post one; with
// nothing running it would wait forever.
WindowMessage QueuedPoster::next() {
    std::unique_lock lock(mutex_);
    // The predicate covers a message posted before the wait began as well as spurious wakeups.
    posted_.wait(lock, [&] { return !queue_.empty(); });
    const WindowMessage m = queue_.front();
    queue_.pop_front();
    return m;
}

// The counterpart of next() for when no task is running: an empty queue gives nullopt instead of a
// wait.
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

// The flag only picks the cipher suite. No password is set here, so the builder's default applies,
// and contents_and_preview() has to type that same password to open the result.
void own_archive(const fs::path& out, std::vector<test::BuilderItem> items, bool password,
                 std::optional<std::string> key) {
    test::ContainerSpec spec;
    spec.suite = password ? Suite::aes256 : Suite::none;
    spec.items = std::move(items);
    spec.key_file_content = std::move(key);
    test::write_single(out, test::build_container(spec).bytes);
}

// Compares against the ASCII range directly, so the answer does not depend on the locale and a
// negative char is harmless.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string file_sha256(const fs::path& file) {
    const std::string bytes = test::read_file(file);
    StreamDigest digest(StreamDigest::Algo::sha256);
    digest.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return digest.finish_hex();
}

// A checksum that starts and ends with a digit, for the reports.
std::string digit_ended_sha256() {
    return "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a01";
}

}  // namespace

// The environment members read dir_ while they are being initialized, and members are initialized
// in declaration order, so dir_ has to be declared before them in the class.
PageWalk::PageWalk(AppState& app, FakeDialogs& dialogs)
    : app_(app),
      dialogs_(dialogs),
      appdata_("APPDATA", (dir_ / "appdata").string()),
      config_("XDG_CONFIG_HOME", (dir_ / "config").string()),
      runtime_("XDG_RUNTIME_DIR", (dir_ / "runtime").string()),
      data_home_("XDG_DATA_HOME", (dir_ / "share").string()) {
    // The XDG rules want the runtime directory to be accessible to its owner alone, hence the
    // explicit permissions after creating it.
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    // This override is not tied to the app object, so the destructor has to clear it with nullopt
    // or it would carry over into whatever runs next.
    set_vault_kdf_for_tests(KdfParams{8, 1, 1});
    flows_.bind_handlers(handlers_);
    // Saved before the assignments below overwrite them; the destructor needs the earlier
    // pointers.
    saved_flows_ = app_.flows;
    saved_poster_ = app_.poster;
    saved_dialogs_ = app_.dialogs;
    app_.flows = &flows_;
    app_.poster = poster_;
    app_.dialogs = &dialogs_;
    // Update checks and folder sizing stay in the walk's hands.
    app_.start_background = [](std::function<void()> body) {
        // Runs the work inline, so any message it posts is already queued when the click returns.
        // settle() then finds it with try_next() although no task is registered.
        body();
        return true;
    };
    make_fixtures();
}

// Pending secrets are dropped first, while the walk's own flows, poster and dialogs are still
// installed in the app.
PageWalk::~PageWalk() {
    discard_pending_secrets(app_);
    app_.flows = saved_flows_;
    app_.poster = saved_poster_;
    app_.dialogs = saved_dialogs_;
    set_vault_kdf_for_tests(std::nullopt);
}

// Kept out of the constructor because ASSERT_TRUE needs a function that returns void. A failed
// assertion leaves this function only, not the constructor that called it.
void PageWalk::make_fixtures() {
    inputs_ = dir_ / "data";
    // Names as users give them: a date and words joined by hyphens, where a
    // line must not break.
    text_file_ = inputs_ / "Offer-SHA-256-summary-2026-12-18.txt";
    test::write_file(text_file_, "Lorem ipsum dolor sit amet.\n");
    test::write_file(inputs_ / "table.csv", "1;2;3\n");
    test::write_file(inputs_ / "sub" / "more.txt", "more\n");
    // Each line has 28 bytes, so the loop stops after 39286 lines at 1100008 bytes, just past the
    // limit it tests.
    std::string large;
    while (large.size() <= 1100000) large += "A line of a long text file.\n";
    plain_own_ = dir_ / "Contract-draft_2026-12-18_Nowak-Partners.varlo";
    // Its checksum starts and ends with a digit: no break may fall between
    // the short fingerprint and the checksum's first digit.
    for (int n = 0;; ++n) {
        // Each round rewrites the archive with another number in notes.txt, which changes the
        // checksum. Ten of the sixteen hex digits are decimal, so about 25 in 64 tries pass and
        // two or three rounds are usual. The explicit length of 3 for data.bin is needed because
        // its literal begins with a zero byte.
        own_archive(plain_own_,
                    {{"docs", "", true},
                     {"docs/notes.txt", "Lorem ipsum " + std::to_string(n) + ".\n"},
                     {"docs/picture.png", "not a picture"},
                     {"docs/manual.pdf", "%PDF-1.4 not much"},
                     {"docs/data.bin", std::string("\x00\x01\x02", 3)},
                     {"docs/Offer-SHA-256-summary-2026-12-18.txt", "Lorem ipsum.\n"},
                     {"docs/large.txt", large}},
                    false, std::nullopt);
        const std::string sum = file_sha256(plain_own_);
        if (is_digit(sum.front()) && is_digit(sum.back())) break;
    }
    locked_own_ = dir_ / "locked.varlo";
    own_archive(locked_own_, {{"a.txt", "abc"}}, true, std::nullopt);
    keyed_own_ = dir_ / "keyed.varlo";
    own_archive(keyed_own_, {{"a.txt", "abc"}}, true, std::string("key"));
    plain_zip_ = dir_ / "plain.zip";
    ASSERT_TRUE(test::pack_zip_archive({inputs_}, plain_zip_, nullptr));
    locked_zip_ = dir_ / "locked.zip";
    ASSERT_TRUE(test::pack_zip_archive({inputs_}, locked_zip_, "tajne-haslo"));
    // Only the path is set and no file is written, which gives batches() an item that cannot be
    // opened.
    missing_ = dir_ / "missing.zip";
    key_file_ = dir_ / "key.vrlkey";
    // The same content as the key that went into the keyed archive above.
    test::write_file(key_file_, "key");
}

void PageWalk::click(ControlId id) {
    route_command(app_, id, Notification::clicked);
}

// The text is set before the notification goes out, so a handler for the change reads the new
// value.
void PageWalk::type(ControlId id, std::string_view text) {
    set_text(app_, id, text);
    route_command(app_, id, Notification::changed);
}

// Does for each queued message what the window's own loop would otherwise have to do. The close
// and fido_pin messages are dropped on purpose of the switch, which has no default, so a compiler
// can warn about a new message left out.
void PageWalk::deliver(WindowMessage m) {
    switch (m) {
        case WindowMessage::task_done: (void)on_task_done(app_); break;
        case WindowMessage::batch_next: (void)on_batch_next(app_); break;
        case WindowMessage::send_sizes: flows_.show_send_sizes(app_); break;
        case WindowMessage::update_result: flows_.on_update_result(app_); break;
        case WindowMessage::rows_arrived: (void)on_rows_arrived(app_); break;
        case WindowMessage::close:
        case WindowMessage::fido_pin: break;
    }
}

// Delivers messages until no task is registered and the queue is empty. While a task runs it
// blocks in next(); otherwise it only drains what is there.
void PageWalk::settle() {
    for (;;) {
        // Read afresh on every round, since a delivered message may end the task or start another.
        // The temporary from read() is gone at the end of the statement, so it is not held while
        // deliver() changes the flow.
        const bool running = app_.flow.read()->task != nullptr;
        const std::optional<WindowMessage> m =
            running ? std::optional(poster_->next()) : poster_->try_next();
        if (!m) return;
        deliver(*m);
    }
}

// Marks one state of the walk. The check does not abort, so a leftover choice or answer is
// reported with the step's name and the walk goes on.
void PageWalk::stop(std::string_view step) {
    // Every file chosen and every answer given so far was asked for: no
    // command was refused on the way.
    EXPECT_TRUE(dialogs_.chosen.empty() && dialogs_.answers.empty()) << "before " << step;
    if (hooks_ && hooks_->visit) hooks_->visit(step);
}

// The hooks are kept by address for the length of this call only. select_rows must be set, since
// the contents and vault sections call it without a check. pack_pages() must come before
// vault_page(), because it shows the pack page with an empty vault.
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

// Works on one pack page whose options pile up: a toggle clicked once stays on until it is clicked
// again further down.
void PageWalk::pack_pages() {
    flows_.open_pack_page(app_, {inputs_}, true);
    stop("pack");
    // A profile of the plain options, then every strength class.
    type(ctl::options_profile_name, "Mine");
    click(ctl::options_save_profile);
    stop("pack options, profile saved");
    click(ctl::options_done);
    for (std::string_view password : {std::string_view("a"), std::string_view("Abcdefgh1"), WEAK,
                                      STRONG, std::string_view("Xq#7-wolf-Lamp-9!river-Tide-42")}) {
        type(ctl::pack_password, password);
        stop("pack, strength");
    }
    // Both fields match, so only the length can be the reason for the refusal.
    type(ctl::pack_password, "abc");
    type(ctl::pack_repeat, "abc");
    click(ctl::pack_start);
    stop("pack, short password");
    // Twelve characters each, differing only in the last one, so the refusal here comes from the
    // mismatch and not from the length.
    type(ctl::pack_password, "abcdefgh1234");
    type(ctl::pack_repeat, "abcdefgh1235");
    click(ctl::pack_start);
    stop("pack, passwords differ");
    click(ctl::pack_from_vault);
    stop("pack, empty vault");
    // A weak password is asked about; an existing output too.
    type(ctl::pack_password, WEAK);
    type(ctl::pack_repeat, WEAK);
    click(ctl::pack_start);
    stop("pack, weak password question");
    // Puts a file at the very path the page is about to write to, which brings up the question
    // about an existing output. It is removed after the stop so that later starts do not meet that
    // question.
    test::write_file(fs::path(get_text(app_, ctl::pack_save_as)), "taken");
    type(ctl::pack_password, STRONG);
    type(ctl::pack_repeat, STRONG);
    click(ctl::pack_start);
    stop("pack, output exists question");
    fs::remove(fs::path(get_text(app_, ctl::pack_save_as)));

    click(ctl::pack_more_options);
    stop("options, own format");
    click(ctl::options_parts_mail);
    stop("options, mail parts");
    click(ctl::options_sfx);
    stop("options, self-extracting");
    click(ctl::options_delete_sources);
    stop("options, deleting sources");
    click(ctl::options_wipe);
    // A path has to be queued before the click that opens the dialog, and the next stop() fails if
    // it was not used up.
    dialogs_.chosen.push_back({key_file_});
    click(ctl::options_keyfile);
    stop("options, key file");
    click(ctl::options_fido);
    click(ctl::options_done);
    stop("pack, every option");
    type(ctl::pack_password, STRONG);
    type(ctl::pack_repeat, STRONG);
    click(ctl::pack_start);
    stop("pack, deleting question");
    // The first start, without an answer, stops at the question. This one gets a yes, passes it
    // and runs into the next obstacle, the absent self-extracting stub.
    dialogs_.answers.push_back(true);
    click(ctl::pack_start);
    stop("pack, no self-extracting stub");
    click(ctl::pack_more_options);
    // A second click on these three toggles undoes the first, and the single-part choice replaces
    // the mail parts, before the other formats are shown.
    click(ctl::options_fido);
    click(ctl::options_sfx);
    click(ctl::options_delete_sources);
    click(ctl::options_parts_single);
    // Raw control ids of the format choices: as the step names show, 253 is ZIP, 254 is 7z and 255
    // is tar.gz. They have to follow any renumbering of those controls.
    click(253);
    stop("options, ZIP");
    click(254);
    stop("options, 7z");
    click(255);
    stop("options, tar.gz");
    click(ctl::options_done);
    stop("pack, tar.gz");
    click(ctl::pack_encrypt);
    type(ctl::pack_password, STRONG);
    type(ctl::pack_repeat, STRONG);
    click(ctl::pack_start);
    stop("pack, tar.gz with a password");
    click(ctl::pack_more_options);
    // Goes back to the first format, since entropy_page() carries on with whatever is chosen here.
    click(ctl::first_format_choice);
    click(ctl::options_done);
}

void PageWalk::entropy_page() {
    // A pack that waits for mouse randomness: the job is parked, never run.
    if (!app_.mouse_entropy) click(ctl::mouse_entropy);
    // Clicked only when off, like the toggle above; an unconditional click would switch off a
    // setting that is already on.
    if (!app_.encrypt) click(ctl::pack_encrypt);
    // Drops the key file chosen in pack_pages(), so this pack depends on the password alone.
    app_.flow.write()->pack_key_file.reset();
    type(ctl::pack_password, STRONG);
    type(ctl::pack_repeat, STRONG);
    click(ctl::pack_start);
    stop("entropy, collecting");
    // Without a collecting state there is no field to read below, so the page's message is
    // recorded as the cause and the section ends early.
    if (!app_.entropy.read()->has_value()) {
        ADD_FAILURE() << "the pack did not wait for randomness: \""
                      << get_text(app_, ctl::pack_message) << "\"";
        return;
    }
    const Rect field = app_.entropy.read()->value().field;
    // Sweeps the pointer over the field, staying at least 5 units from its edges. With a width of
    // 300 the modulus is 290: move 41 lands at offset 287 and move 42 wraps from 294 to 4. The
    // lower bound of 1 avoids a modulo by zero in a very small field.
    for (int i = 0; i < 240; ++i)
        on_mouse_move(app_, field.left + 5 + (i * 7) % std::max(field.width() - 10, 1),
                      field.top + 5 + (i * 13) % std::max(field.height() - 10, 1));
    stop("entropy, samples");
    click(ctl::entropy_cancel);
    // Switches mouse randomness off again, so that later sections do not wait for it.
    click(ctl::mouse_entropy);
    stop("pack, after randomness");
    handlers_.go_home(app_);
}

void PageWalk::progress_page() {
    // A checksum of one small file: its page as started, then every phase of
    // the status line while the finished task is still registered.
    dialogs_.chosen.push_back({text_file_});
    click(ctl::menu_sha256);
    stop("progress, started");
    // Used in place of settle() so that task_done is taken from the queue but not delivered. The
    // task has finished by then yet stays registered, which lets its page be shown in every phase;
    // on_task_done() is called by hand further down.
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
        p.current = utf8_lossy(text_file_.filename().native());
        p.done = 40;
        p.total = 100;
        p.threads = 3;
        p.phase = phase;
        task->store_progress(p);
        // The time passed in is exactly two seconds after the start, whatever the real clock says,
        // so 40 of 100 done always means 20 units per second and the page comes out the same on
        // each run.
        on_progress_timer(app_, task->started() + std::chrono::seconds(2));
        stop("progress, phase");
    }
    click(ctl::progress_cancel);
    stop("progress, cancelling");
    // Gives up the walk's own reference before the app finishes the task.
    task.reset();
    (void)on_task_done(app_);
    settle();
    stop("result, checksums");
    click(ctl::result_done);
}

void PageWalk::password_page() {
    dialogs_.chosen.push_back({locked_zip_});
    click(ctl::menu_open_archive);
    stop("password");
    click(ctl::password_open);
    stop("password, empty");
    // Only a password that is actually tried needs settle(); the empty one above is refused
    // without a task to wait for.
    type(ctl::password_field, "wrong");
    click(ctl::password_open);
    settle();
    stop("password, wrong");
    click(ctl::password_back);
    dialogs_.chosen.push_back({keyed_own_});
    click(ctl::menu_open_archive);
    stop("password, key file needed");
    click(ctl::password_back);
}

void PageWalk::contents_and_preview() {
    dialogs_.chosen.push_back({locked_own_});
    click(ctl::menu_open_archive);
    type(ctl::password_field, "haslo-testowe");
    click(ctl::password_open);
    settle();
    stop("contents, encrypted");
    click(ctl::contents_back);

    dialogs_.chosen.push_back({plain_own_});
    click(ctl::menu_open_archive);
    settle();
    stop("contents");
    click(ctl::contents_preview);
    stop("contents, nothing selected");
    // A copy of the shared pointer keeps the archive alive while the previews below open and close
    // pages.
    const std::shared_ptr<const OpenedArchive> opened = app_.flow.read()->opened_archive;
    if (!opened) {
        ADD_FAILURE() << "the archive did not open: " << get_text(app_, ctl::result_title) << " "
                      << get_text(app_, ctl::result_text);
        return;
    }
    const Listing listing = opened->entries();
    // The index into the listing doubles as the row number in the list control, so both must keep
    // the same order. Directories are skipped because this loop previews files only.
    for (std::size_t row = 0; row < listing.size(); ++row) {
        if (listing[row].is_dir()) continue;
        hooks_->select_rows(ctl::contents_list, {row});
        click(ctl::contents_preview);
        settle();
        stop("preview");
        click(ctl::preview_back);
    }
    click(ctl::contents_test);
    settle();
    stop("result, verified");
    click(ctl::result_done);

    // Unpacked twice into the same folder: the second run renames.
    for (const char* step : {"result, unpacked", "result, unpacked with renames"}) {
        dialogs_.chosen.push_back({plain_own_});
        click(ctl::menu_open_archive);
        settle();
        // Set without a change notification, unlike type(); the extract click that follows is what
        // picks the folder up.
        set_text(app_, ctl::contents_target, (dir_ / "out").string());
        click(ctl::contents_extract);
        settle();
        stop(step);
        click(ctl::result_done);
    }
}

void PageWalk::batches() {
    // The locked archive comes last, so the batch halts at its password page and settle() returns
    // with no task left. Going back skips that item, and the second settle() lets the batch reach
    // its report.
    dialogs_.chosen.push_back({plain_own_, plain_zip_, missing_, locked_zip_});
    click(ctl::menu_test_archive);
    settle();
    stop("password, in a batch");
    click(ctl::password_back);
    settle();
    stop("result, verified batch");
    click(ctl::result_done);

    // Fills in the batch directly instead of going through a menu. Only the first item is started
    // by hand; the next one follows from a message that settle() delivers.
    app_.flow.write()->batch.emplace(BatchKind::unpack_folder,
                                     std::vector<fs::path>{plain_own_, plain_zip_});
    flows_.run_next_batch_item(app_);
    settle();
    stop("result, unpacked batch");
    click(ctl::result_done);
}

// Shows reports filled in by hand, so states that are hard to bring about with real archives can
// be reached. The figures belong to no fixture unless noted.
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
    // U+202E reverses the display of what follows it, so this name reads as "invoiceexe.pdf" on
    // screen although it ends in .exe.
    extracted.suspicious = {"invoice\u202Efdp.exe"};
    extracted.renamed = {{"a.txt", "a (2).txt"}};
    extracted.motw_applied = 5;
    extracted.warnings = {"warning"};
    extracted.threads = 2;
    extracted.seconds = 1;
    flows_.show_extract_result(app_, extracted, false);
    stop("result, extracted with every list");
    // The same report with its gravest list emptied, so the mismatched file decides what the page
    // says.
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
    // The length of the sentence make_fixtures() writes to this file, newline included.
    ok.size = 28;
    ok.sha256 = digit_ended_sha256();
    ok.others = {{"SHA-512", std::string(128, 'b')}};
    FileDigest failed;
    failed.path = dir_ / "gone.txt";
    failed.error = "No such file or directory";
    flows_.show_hash_result(app_, HashedOutcome{{ok, failed}});
    stop("result, checksums with a failure");

    LinksOutcome links;
    // Three kinds of entry: a report with a link and a note, an empty report, and an error text in
    // place of a report.
    links.entries.push_back(
        {dir_ / "a.pdf", Report{{{"https://example.com/", "PDF /URI"}}, {"note"}}});
    links.entries.push_back({dir_ / "b.txt", Report{}});
    links.entries.push_back({dir_ / "c.html", std::string("error")});
    flows_.show_link_report(app_, links);
    stop("result, links");

    // Nine tasks by five errors make 45 stops, all under one step name.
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
        // Only the mail shipment is given parts, three of them; the other two channels show the
        // page with none.
        sent.parts.resize(channel == Channel::mail ? 3 : 0);
        sent.archive_sha256 = digit_ended_sha256();
        // Derived from the full checksum, which therefore has to be set first.
        sent.short_sum = short_fingerprint(sent.archive_sha256);
        sent.encryption = "AES-256-GCM";
        sent.files = 3;
        sent.seconds = 2;
        app_.channel = channel;
        app_.flow.write()->shipment_password =
            SecretBuffer::from_slice(std::string_view("pass-phrase"));
        flows_.show_send_result(app_, SentOutcome{sent});
        stop("result, shipment");
    }
    // The loop ends on the media channel; send_pages() starts with the mail view.
    app_.channel = Channel::mail;
    click(ctl::result_done);
}

void PageWalk::send_pages() {
    flows_.open_send_page(app_, {inputs_, text_file_});
    // The sizes are already queued at this point but not delivered, so the page still shows that
    // it is measuring until settle() runs.
    stop("send, measuring");
    settle();
    stop("send");
    click(ctl::send_cloud);
    stop("send, cloud");
    click(ctl::send_media);
    stop("send, media");
    click(ctl::send_mail);
    click(ctl::send_confirmation);
    stop("send, confirmation open");
    type(ctl::send_password, "abc");
    click(ctl::send_next);
    stop("send, short password");
    type(ctl::send_password, "abcdefgh");
    type(ctl::send_repeat, "abcdefgi");
    click(ctl::send_next);
    stop("send, passwords differ");
    click(ctl::send_generate);
    stop("send, generated password");
    click(ctl::send_next);
    stop("send summary");
    click(ctl::mouse_entropy);
    stop("send summary, randomness");
    click(ctl::mouse_entropy);
    click(ctl::summary_back);
    click(ctl::send_no_password);
    stop("send, without password");
    click(ctl::send_next);
    stop("send summary, without password");
    click(ctl::summary_back);
    // Switches the password back on, then cancels; no shipment is ever started from these pages.
    click(ctl::send_no_password);
    click(ctl::send_cancel);
}

// Takes the vault from empty to one entry, then sets a master password, locks, unlocks and finally
// removes that password. Each step relies on the state left by the one before.
void PageWalk::vault_page() {
    click(ctl::menu_vault);
    stop("vault");
    click(ctl::vault_save);
    stop("vault, no name");
    type(ctl::vault_name, "Case A");
    click(ctl::vault_save);
    stop("vault, no password");
    type(ctl::vault_name, "Case A");
    type(ctl::vault_password, "password-a");
    click(ctl::vault_save);
    stop("vault, saved");
    click(ctl::vault_copy_password);
    stop("vault, nothing selected");
    hooks_->select_rows(ctl::vault_list, {0});
    click(ctl::vault_copy_password);
    stop("vault, copied");
    click(ctl::vault_master_password);
    stop("vault, master password asked");
    // The same field that held an entry's password now takes the new master password, and later
    // the one for unlocking.
    type(ctl::vault_password, "short");
    click(ctl::vault_master_password);
    stop("vault, master password weak");
    type(ctl::vault_password, STRONG);
    dialogs_.secrets.push_back(std::string(STRONG));  // typed again to confirm it
    click(ctl::vault_master_password);
    stop("vault, master password set");
    click(ctl::vault_close);
    // Leaving the page is not enough for what follows: the vault has to be closed as well for the
    // pack page to find it locked.
    close_vault(app_);

    // The pack page's vault button with a locked vault, then with entries.
    flows_.open_pack_page(app_, {inputs_}, true);
    click(ctl::pack_from_vault);
    stop("vault, locked from the pack page");
    type(ctl::vault_password, "wrong");
    // With the vault locked, the save button serves to unlock it.
    click(ctl::vault_save);
    stop("vault, wrong master password");
    type(ctl::vault_password, STRONG);
    click(ctl::vault_save);
    stop("vault, unlocked");
    flows_.open_pack_page(app_, {inputs_}, true);
    click(ctl::pack_from_vault);
    stop("pack, password from the vault");
    handlers_.go_home(app_);
    click(ctl::menu_vault);
    dialogs_.answers.push_back(true);
    click(ctl::vault_master_password);
    stop("vault, master password removed");
    click(ctl::vault_close);
}

void PageWalk::boxes() {
    show_page(app_, Page::home);
    for (ControlId id :
         {ControlId{ctl::menu_about}, ControlId{ctl::menu_processor},
          ControlId{ctl::menu_password_generator}, ControlId{ctl::menu_add_context_menu},
          ControlId{ctl::menu_remove_context_menu}}) {
        click(id);
        stop("box");
    }
    dialogs_.chosen.push_back({dir_ / "new.vrlkey"});
    click(ctl::menu_create_keyfile);
    stop("box, key file");
    app_.flow.write()->settings.update_url = "https://update.example/manifest.json";
    // The update check answers from here: the newest version, then a newer one.
    const auto saved_check = update_actions().check;
    for (const bool newer : {false, true}) {
        // The flag is captured by value because the stored function must not depend on the loop
        // variable. The first round reports 1.0.0 against 1.0.0, the second 1.1.0 as newer; the
        // configured address is ignored.
        update_actions().check = [newer](std::string_view) -> Result<update::UpdateCheck> {
            update::UpdateCheck c;
            c.current = "1.0.0";
            c.latest = newer ? "1.1.0" : "1.0.0";
            c.notes = "notes";
            c.newer = newer;
            return c;
        };
        click(ctl::menu_check_updates);
        settle();
        stop("box, update check");
    }
    // These actions are not part of the app object, so the real check has to be put back by hand.
    update_actions().check = saved_check;
    // The language chosen away from home waits for a restart.
    flows_.open_pack_page(app_, {inputs_}, false);
    const Language language = current_language();
    // Takes offset 2 when English is current and 1 otherwise, so that the click asks for a change
    // of language. The language ids have to stay consecutive from menu_polish.
    click(static_cast<ControlId>(ctl::menu_polish + (language == Language::en ? 2 : 1)));
    stop("box, language");
    handlers_.go_home(app_);
    click(ctl::menu_guard_close);
    (void)on_close(app_);
    stop("box, close protection");
    // Turns close protection off again, so it was on only for the one close request above.
    click(ctl::menu_guard_close);
    on_drop(app_, {dir_ / "a.pdf"});
    stop("box, dropped document");
    handlers_.go_home(app_);
    // Every file dialog once.
    for (ControlId id : {ControlId{ctl::home_pack}, ControlId{ctl::home_pack_folder},
                         ControlId{ctl::home_extract}, ControlId{ctl::home_scan_links},
                         ControlId{ctl::menu_test_archive}, ControlId{ctl::menu_repair},
                         ControlId{ctl::menu_checksums}, ControlId{ctl::menu_verify_checksums}}) {
        // No path is queued for these dialogs, so none of them gets a file to work on; going home
        // after each gives the next the same starting page.
        click(id);
        handlers_.go_home(app_);
    }
    stop("file dialogs");
}

}  // namespace varlo::gui::testing
