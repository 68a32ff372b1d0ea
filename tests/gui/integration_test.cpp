// The desktop integration: what registration writes and removes, through a
// recording writer, and the freedesktop.org writer into a folder of its own.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <set>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "core/platform/system.h"
#include "gui/ui_integration.h"
#include "gui/ui_integration_xdg.h"
#include "tests/support/peer_tool.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The expected icons, commands, menu files and desktop entry below repeat this path as plain text
// instead of building it from the constant, so a change here has to be made in them as well.
constexpr std::string_view PROGRAM = "/opt/Varlo/varlo";

// Records every call as one line; may fail at a chosen call.
class RecordingWriter final : public IntegrationWriter {
public:
    std::vector<std::string> calls;
    std::vector<CascadeMenu> menus;
    std::vector<FileType> types;
    std::optional<std::string> handler;
    // The default is an index no call can reach, so a writer left as it is succeeds throughout.
    // Type lookups, type removals and notifications also take up an index, but they do not go
    // through record(), so an index that falls on one of them fails nothing.
    std::size_t fail_at = SIZE_MAX;  // index into calls
    WriteFailure failure;

    WriteStatus write_menu(const CascadeMenu& menu) override {
        menus.push_back(menu);
        return record("menu " + menu.key);
    }
    WriteStatus write_type(const FileType& type) override {
        types.push_back(type);
        return record("type " + type.extension);
    }
    WriteStatus remove_key(const ShellKey& key) override { return record("remove " + key.key); }
    // Answers with whatever the test put in handler, whichever type is asked about. That lets a
    // test play a desktop where the type is ours, belongs to somebody else or has no owner.
    std::optional<std::string> type_handler(const FileType& type) override {
        calls.push_back("handler " + type.extension);
        return handler;
    }
    void remove_type(const FileType& type) override {
        calls.push_back("remove type " + type.extension);
    }
    void notify_change() override { calls.push_back("notify"); }

private:
    // The call is stored before the check, so a failing call is itself part of the list and its
    // index is size() - 1. With fail_at = 2 the first two calls succeed, the third is recorded and
    // returns failure.
    WriteStatus record(std::string call) {
        calls.push_back(std::move(call));
        if (calls.size() - 1 == fail_at) return failure;
        return std::nullopt;
    }
};

// The order counts: the call lists built from this array are compared element by element with what
// the writer recorded. The 18 entries, together with "varlo" itself, also account for the 19
// excluded extensions checked further down.
const char* const EXTENSIONS[] = {"zip", "7z",  "rar",  "tar", "gz",  "tgz", "bz2", "tbz2", "xz",
                                  "txz", "zst", "tzst", "iso", "cab", "lzh", "arj", "cpio", "001"};

// The full successful sequence has 23 calls: two general menus, the type, the menu of its program
// id, 18 extension menus and the notification. So index 2 is the type, 21 the menu of ".001" and
// 22 "notify". The failure test picks its indices from this layout, and a new entry shifts them.
std::vector<std::string> registration_calls() {
    std::vector<std::string> want = {"menu *\\shell\\Varlo", "menu Directory\\shell\\Varlo",
                                     "type .varlo", "menu Varlo.Archive\\shell\\Varlo"};
    for (const char* ext : EXTENSIONS)
        want.push_back(std::string("menu SystemFileAssociations\\.") + ext + "\\shell\\Varlo");
    want.push_back("notify");
    return want;
}

// Holds just the 21 key removals. What follows them depends on who owns the type, so each test
// appends the handler query, the type removal and the notification itself. For the program id the
// whole key goes, while the other entries name a "shell\\Varlo" key.
std::vector<std::string> removal_calls() {
    std::vector<std::string> want = {"remove *\\shell\\Varlo", "remove Directory\\shell\\Varlo",
                                     "remove Varlo.Archive"};
    for (const char* ext : EXTENSIONS)
        want.push_back(std::string("remove SystemFileAssociations\\.") + ext + "\\shell\\Varlo");
    return want;
}

// The command is left out because expect_items derives it from the verb. A row therefore cannot
// disagree with itself about which verb the item runs.
struct Item {
    const char* key;
    const char* label;
    const char* verb;
    bool separator;
};

// Compares the items by position. The size check must be an ASSERT, since the loop indexes both
// vectors by the expected size. It leaves just this helper, so the calling test goes on to its
// next menu, and the menu key in the message tells which one was wrong.
void expect_items(const CascadeMenu& menu, const std::vector<Item>& want) {
    ASSERT_EQ(menu.items.size(), want.size()) << menu.key;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const ContextMenuItem& got = menu.items[i];
        EXPECT_EQ(got.key, want[i].key);
        EXPECT_EQ(got.label, want[i].label);
        EXPECT_EQ(got.verb, want[i].verb);
        EXPECT_EQ(got.separator_before, want[i].separator) << got.key;
        // Both the program and the "%1" placeholder stand in quotes, so a path with spaces stays
        // one argument. For the verb "send" the text is "/opt/Varlo/varlo" --ctx send "%1", with
        // the quotes as shown.
        EXPECT_EQ(got.command,
                  std::string("\"/opt/Varlo/varlo\" --ctx ") + want[i].verb + " \"%1\"");
    }
}

TEST(IntegrationDescriptionTest, RegistrationOrderAndValues) {
    RecordingWriter writer;
    EXPECT_EQ(register_shell(IntegrationScope::user, fs::path(PROGRAM), writer), std::nullopt);
    EXPECT_EQ(writer.calls, registration_calls());

    // The rows follow the order in which registration hands the items over, which is not the order
    // of their keys: "05links" comes first here. The freedesktop.org files below list the same
    // items sorted by key, so there it comes last. The separator belongs to the item it precedes,
    // in both orders.
    const std::vector<Item> file_items = {
        {"05links", "Sprawdź linki w pliku…", "inspect-links", false},
        {"00send", "Przygotuj do wysyłki…", "send", false},
        {"01pack", "Spakuj do archiwum .varlo", "pack", true},
        {"02packpw", "Spakuj z hasłem…", "pack-password", false},
        {"03packopt", "Spakuj tutaj…", "pack-here", false},
        {"04hash", "Oblicz SHA-256", "hash", true},
    };
    const std::vector<Item> archive_items = {
        {"08packhere", "Spakuj tutaj…", "pack-here", false},
        {"01here", "Wypakuj tutaj…", "unpack-here", false},
        {"02folder", "Rozpakuj do osobnego folderu", "unpack-folder", false},
        {"03open", "Pokaż zawartość", "open", false},
        {"04verify", "Sprawdź integralność", "verify", true},
        {"05repair", "Napraw uszkodzone archiwum…", "repair", false},
        {"06hash", "Oblicz SHA-256 archiwum", "hash", false},
        {"07send", "Przygotuj do wysyłki…", "send", true},
    };
    // 21 is two general menus, one for the program id and one for each of the 18 extensions. The
    // type is recorded in types and does not count here. This must be an ASSERT because single
    // menus are indexed afterwards.
    ASSERT_EQ(writer.menus.size(), 21u);
    for (std::size_t i = 0; i < writer.menus.size(); ++i) {
        const CascadeMenu& menu = writer.menus[i];
        SCOPED_TRACE(menu.key);
        EXPECT_EQ(menu.title, "Varlo");
        EXPECT_EQ(menu.icon, "\"/opt/Varlo/varlo\",0");
        // Index 0 is the menu of every file and index 1 that of folders, which share the items for
        // packing. From index 2 on, the menus belong to the program id and the archive extensions
        // and offer unpacking, checking and repair.
        expect_items(menu, i < 2 ? file_items : archive_items);
        // Only the menu of every file carries the condition.
        EXPECT_EQ(menu.applies_to.has_value(), i == 0);
    }
    // One condition for ".varlo" and one for each entry of EXTENSIONS, in that order, all joined
    // with AND. The general menu thereby stays away from files that have an archive menu of their
    // own, which would otherwise show two entries for Varlo.
    EXPECT_EQ(*writer.menus[0].applies_to,
              "NOT System.FileExtension:=.varlo AND NOT System.FileExtension:=.zip AND NOT "
              "System.FileExtension:=.7z AND NOT System.FileExtension:=.rar AND NOT "
              "System.FileExtension:=.tar "
              "AND NOT System.FileExtension:=.gz AND NOT System.FileExtension:=.tgz AND NOT "
              "System.FileExtension:=.bz2 AND NOT System.FileExtension:=.tbz2 AND NOT "
              "System.FileExtension:=.xz "
              "AND NOT System.FileExtension:=.txz AND NOT System.FileExtension:=.zst AND NOT "
              "System.FileExtension:=.tzst AND NOT System.FileExtension:=.iso AND NOT "
              "System.FileExtension:=.cab "
              "AND NOT System.FileExtension:=.lzh AND NOT System.FileExtension:=.arj AND NOT "
              "System.FileExtension:=.cpio AND NOT System.FileExtension:=.001");
    EXPECT_EQ(writer.menus[0].excluded_extensions.front(), "varlo");
    EXPECT_EQ(writer.menus[0].excluded_extensions.size(), 19u);
    // Index 3 is "02packpw". One command is written out in full here, so that the check does not
    // rest on the concatenation in expect_items alone.
    EXPECT_EQ(writer.menus[0].items[3].command, "\"/opt/Varlo/varlo\" --ctx pack-password \"%1\"");

    ASSERT_EQ(writer.types.size(), 1u);
    const FileType& type = writer.types[0];
    EXPECT_EQ(type.extension, ".varlo");
    EXPECT_EQ(type.prog_id, "Varlo.Archive");
    EXPECT_EQ(type.content_type, "application/x-varlo");
    EXPECT_EQ(type.description, "Archiwum Varlo");
    EXPECT_EQ(type.icon, "\"/opt/Varlo/varlo\",0");
    EXPECT_EQ(type.default_verb, "open");
    EXPECT_EQ(type.open_label, "Otwórz w Varlo");
    EXPECT_EQ(type.open_command, "\"/opt/Varlo/varlo\" --ctx open \"%1\"");
}

// Registration stops at the first writer failure and turns it into a message by its step. Nothing
// is rolled back: no removal follows the failed call, and the desktop is not notified either.
TEST(IntegrationDescriptionTest, FirstFailureEndsWithItsTextAndKeepsWhatWasWritten) {
    using Step = WriteFailure::Step;
    // The step decides which parts of the failure reach the text. A key that cannot be created is
    // named along with the code, while for a value just the code appears, so ".varlo" in the
    // second row is absent from the wanted message. The last row uses a file path as the key,
    // which is how a writer working on files reports.
    const struct {
        std::size_t at;
        WriteFailure failure;
        const char* want;
    } cases[] = {
        {0,
         {Step::create_key, "*\\shell\\Varlo", 5},
         "Nie można utworzyć *\\shell\\Varlo (kod 5)."},
        {2, {Step::set_value, ".varlo", 5}, "Nie można zapisać wartości rejestru (kod 5)."},
        {3,
         {Step::command_flags, "CommandFlags", 1009},
         "Nie można zapisać CommandFlags (kod 1009)."},
        {21,
         {Step::create_key, "/etc/xdg/mimeapps.list", 13},
         "Nie można utworzyć /etc/xdg/mimeapps.list (kod 13)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        RecordingWriter writer;
        writer.fail_at = c.at;
        writer.failure = c.failure;
        EXPECT_EQ(register_shell(IntegrationScope::user, fs::path(PROGRAM), writer), c.want);
        const std::vector<std::string> all = registration_calls();
        // The failing call is still expected, hence the + 1: a failure at index 2 leaves three
        // calls, one at index 21 leaves 22, which is everything but "notify".
        EXPECT_EQ(writer.calls, std::vector<std::string>(all.begin(), all.begin() + c.at + 1));
    }
}

// The keys under our own names go without a question, but the type is removed only if its current
// handler is exactly our program id. The comparison is case-sensitive, so "varlo.archive" counts
// as another program, and so does a type with no handler.
TEST(IntegrationDescriptionTest, RemovalTakesOnlyWhatIsStillOurs) {
    const struct {
        std::optional<std::string> handler;
        bool removed;
    } cases[] = {{"Varlo.Archive", true},
                 {"Other.Archive", false},
                 {"varlo.archive", false},
                 {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handler.value_or("(none)"));
        RecordingWriter writer;
        writer.handler = c.handler;
        EXPECT_EQ(unregister_shell(writer), std::nullopt);
        // The owner is asked about after all keys are gone, and the notification comes last. It is
        // expected in each row, since the menus have changed even where the type stays with
        // somebody else.
        std::vector<std::string> want = removal_calls();
        want.push_back("handler .varlo");
        if (c.removed) want.push_back("remove type .varlo");
        want.push_back("notify");
        EXPECT_EQ(writer.calls, want);
    }
    // A key that cannot be deleted ends the removal: nothing after it is
    // touched and the desktop is not told.
    RecordingWriter writer;
    // Index 2 is the removal of "Varlo.Archive", so the recorded calls are the first three
    // removals. The handler query is not reached either, which leaves the type as it was.
    writer.fail_at = 2;
    writer.failure = {WriteFailure::Step::remove, "Varlo.Archive", 5};
    EXPECT_EQ(unregister_shell(writer), "Nie można usunąć Varlo.Archive (kod 5).");
    const std::vector<std::string> all = removal_calls();
    EXPECT_EQ(writer.calls, std::vector<std::string>(all.begin(), all.begin() + 3));
}

TEST(IntegrationDescriptionTest, ProgramsThatCannotBeRegistered) {
    TempDir dir;
    const fs::path shared_folder = dir / "bin" / "varlo";
    write_file(shared_folder, "#!");
    const struct {
        const char* name;
        IntegrationScope scope;
        Result<fs::path> program;
        const char* want;
    } cases[] = {
        {"own path unknown", IntegrationScope::user, CoreError::io_errno(ENOENT),
         "Nie można ustalić ścieżki programu: No such file or directory"},
        {"line break", IntegrationScope::user, fs::path("/opt/a\nb/varlo"),
         "Ścieżki programu nie można zapisać w poleceniu menu: /opt/a\\u{000A}b/varlo"},
        {"no UTF-8", IntegrationScope::user, fs::path("/opt/\xFF/varlo"),
         "Ścieżki programu nie można zapisać w poleceniu menu: /opt/\xEF\xBF\xBD/varlo"},
        // Under the temporary folder, which everybody may write.
        {"machine, folder others may write", IntegrationScope::machine, shared_folder,
         "Rejestracja dla wszystkich użytkowników wymaga programu w folderze, którego zwykli "
         "użytkownicy nie "
         "mogą zmieniać."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingWriter writer;
        EXPECT_EQ(register_shell(c.scope, c.program, writer), c.want);
        // The path is checked before the writer is used at all, so a refused program leaves
        // nothing behind that would have to be removed.
        EXPECT_TRUE(writer.calls.empty());
    }
    // A program of the system's own folders may serve every user.
    RecordingWriter writer;
    EXPECT_EQ(register_shell(IntegrationScope::machine, fs::path("/usr/bin/env"), writer),
              std::nullopt);
    EXPECT_EQ(writer.calls.size(), registration_calls().size());
}

TEST(IntegrationDescriptionTest, ProgramSafeForAllUsers) {
    TempDir dir;
    const fs::path mine = dir / "varlo";
    write_file(mine, "#!");
    // A folder can pass as well as a file, but a path that does not exist is refused. The
    // "/bin/env" row depends on the system the test runs on: where /bin is a link to /usr/bin, the
    // same program is accepted under its real path and refused through the link.
    const struct {
        fs::path path;
        bool want;
    } cases[] = {
        {"/usr/bin/env", true},
        {"/usr/bin", true},
        {"/usr/bin/no-such-program", false},
        {"/bin/env", fs::is_symlink("/bin") ? false : true},  // a link could be pointed elsewhere
        {mine, false},
    };
    for (const auto& c : cases) EXPECT_EQ(program_safe_for_all_users(c.path), c.want) << c.path;
}

// ---- the freedesktop.org writer ----

const char FILE_MENU[] =
    "[Desktop Entry]\n"
    "Type=Service\n"
    "Name=Varlo\n"
    "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
    "MimeType=all/allfiles;inode/directory;\n"
    "ExcludeServiceTypes=application/x-varlo,application/zip,application/"
    "x-7z-compressed,application/vnd.rar,"
    "application/x-tar,application/gzip,application/x-compressed-tar,application/x-bzip,"
    "application/x-bzip-compressed-tar,application/x-xz,application/"
    "x-xz-compressed-tar,application/zstd,"
    "application/x-zstd-compressed-tar,application/x-cd-image,application/vnd.ms-cab-compressed,"
    "application/x-lha,application/x-arj,application/x-cpio,application/x-varlo-part\n"
    "X-KDE-Submenu=Varlo\n"
    "Icon=varlo\n"
    "Actions=00send;_SEPARATOR_;01pack;02packpw;03packopt;_SEPARATOR_;04hash;05links;\n"
    "\n[Desktop Action 00send]\nName=Przygotuj do wysyłki…\nExec=\"/opt/Varlo/varlo\" --ctx send "
    "%f\n"
    "\n[Desktop Action 01pack]\nName=Spakuj do archiwum .varlo\nExec=\"/opt/Varlo/varlo\" --ctx "
    "pack %f\n"
    "\n[Desktop Action 02packpw]\nName=Spakuj z hasłem…\nExec=\"/opt/Varlo/varlo\" --ctx "
    "pack-password %f\n"
    "\n[Desktop Action 03packopt]\nName=Spakuj tutaj…\nExec=\"/opt/Varlo/varlo\" --ctx pack-here "
    "%f\n"
    "\n[Desktop Action 04hash]\nName=Oblicz SHA-256\nExec=\"/opt/Varlo/varlo\" --ctx hash %f\n"
    "\n[Desktop Action 05links]\nName=Sprawdź linki w pliku…\nExec=\"/opt/Varlo/varlo\" --ctx "
    "inspect-links %f\n";

// The media types stand in the order of ".varlo" followed by EXTENSIONS, with
// application/x-varlo-part in the place of ".001". They are the same 19 types that the file menu
// excludes, so a file gets one menu or the other. The list ends in a semicolon, and the Nemo check
// below cuts this very line out for comparison.
const char ARCHIVE_MENU[] =
    "[Desktop Entry]\n"
    "Type=Service\n"
    "Name=Varlo\n"
    "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
    "MimeType=application/x-varlo;application/zip;application/x-7z-compressed;application/vnd.rar;"
    "application/x-tar;application/gzip;application/x-compressed-tar;application/x-bzip;"
    "application/x-bzip-compressed-tar;application/x-xz;application/"
    "x-xz-compressed-tar;application/zstd;"
    "application/x-zstd-compressed-tar;application/x-cd-image;application/vnd.ms-cab-compressed;"
    "application/x-lha;application/x-arj;application/x-cpio;application/x-varlo-part;\n"
    "X-KDE-Submenu=Varlo\n"
    "Icon=varlo\n"
    "Actions=01here;02folder;03open;_SEPARATOR_;04verify;05repair;06hash;_SEPARATOR_;07send;"
    "08packhere;\n"
    "\n[Desktop Action 01here]\nName=Wypakuj tutaj…\nExec=\"/opt/Varlo/varlo\" --ctx unpack-here "
    "%f\n"
    "\n[Desktop Action 02folder]\nName=Rozpakuj do osobnego folderu\nExec=\"/opt/Varlo/varlo\" "
    "--ctx "
    "unpack-folder %f\n"
    "\n[Desktop Action 03open]\nName=Pokaż zawartość\nExec=\"/opt/Varlo/varlo\" --ctx open %f\n"
    "\n[Desktop Action 04verify]\nName=Sprawdź integralność\nExec=\"/opt/Varlo/varlo\" --ctx "
    "verify %f\n"
    "\n[Desktop Action 05repair]\nName=Napraw uszkodzone archiwum…\nExec=\"/opt/Varlo/varlo\" "
    "--ctx repair %f\n"
    "\n[Desktop Action 06hash]\nName=Oblicz SHA-256 archiwum\nExec=\"/opt/Varlo/varlo\" --ctx hash "
    "%f\n"
    "\n[Desktop Action 07send]\nName=Przygotuj do wysyłki…\nExec=\"/opt/Varlo/varlo\" --ctx send "
    "%f\n"
    "\n[Desktop Action 08packhere]\nName=Spakuj tutaj…\nExec=\"/opt/Varlo/varlo\" --ctx pack-here "
    "%f\n";

// The menus select files by media type, not by extension, so the first part of a split archive
// needs a type of its own before the archive menu can apply to it. That is what the "*.001"
// pattern provides. The desktop entry does not claim this second type.
const char MIME_PACKAGE[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
    "  <mime-type type=\"application/x-varlo\">\n"
    "    <comment>Archiwum Varlo</comment>\n"
    "    <icon name=\"varlo\"/>\n"
    "    <glob pattern=\"*.varlo\"/>\n"
    "  </mime-type>\n"
    "  <mime-type type=\"application/x-varlo-part\">\n"
    "    <comment>Część archiwum</comment>\n"
    "    <glob pattern=\"*.001\"/>\n"
    "  </mime-type>\n"
    "</mime-info>\n";

// The entry exists to open the type, not to be started from a menu: NoDisplay hides it from
// application lists while it still counts as a handler. Its file name, varlo.desktop, is the value
// that mimeapps.list refers to.
const char DESKTOP_ENTRY[] =
    "[Desktop Entry]\nType=Application\nName=Varlo\nComment=Otwórz w Varlo\nIcon=varlo\n"
    "Exec=\"/opt/Varlo/varlo\" --ctx open "
    "%f\nMimeType=application/x-varlo;\nNoDisplay=true\nTerminal=false\n";

const char* const FILE_KEYS[] = {"00send", "01pack", "02packpw", "03packopt", "04hash", "05links"};
const char* const ARCHIVE_KEYS[] = {"01here",   "02folder", "03open", "04verify",
                                    "05repair", "06hash",   "07send", "08packhere"};
// Each verb of both menus, with the name of its script in Nautilus.
const std::pair<const char*, const char*> SCRIPTS[] = {
    {"inspect-links", "Sprawdź linki w pliku…"},
    {"send", "Przygotuj do wysyłki…"},
    {"pack", "Spakuj do archiwum .varlo"},
    {"pack-password", "Spakuj z hasłem…"},
    {"pack-here", "Spakuj tutaj…"},
    {"hash", "Oblicz SHA-256"},
    {"unpack-here", "Wypakuj tutaj…"},
    {"unpack-folder", "Rozpakuj do osobnego folderu"},
    {"open", "Pokaż zawartość"},
    {"verify", "Sprawdź integralność"},
    {"repair", "Napraw uszkodzone archiwum…"},
};
const int ICON_SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The folder must be declared before the roots, because members are initialised in the order of
// declaration and roots is built from dir. All paths lie under the temporary folder, so the tests
// leave the desktop settings of the user who runs them alone.
struct XdgFixture {
    TempDir dir;
    XdgRoots roots{dir / "share", dir / "config", dir / "share/nautilus/scripts"};

    // Each call builds a new writer, here and in uninstall(). Nothing is remembered in memory
    // between the two, so removal has to find its files from the roots alone, as it would in a
    // later run of the program.
    IntegrationResult install(const fs::path& program = fs::path(PROGRAM)) {
        XdgIntegrationWriter writer(roots);
        return register_shell(IntegrationScope::user, program, writer);
    }
    IntegrationResult uninstall() {
        XdgIntegrationWriter writer(roots);
        return unregister_shell(writer);
    }
    fs::path file_menu() const { return roots.data / "kio/servicemenus/varlo-pliki.desktop"; }
    fs::path archive_menu() const { return roots.data / "kio/servicemenus/varlo-archiwa.desktop"; }
    fs::path mime_package() const { return roots.data / "mime/packages/varlo.xml"; }
    fs::path desktop_entry() const { return roots.data / "applications/varlo.desktop"; }
    // Kept out of ours() because the list is shared with other programs. Registration edits one
    // line of it, and removal must leave the file in place.
    fs::path mimeapps() const { return roots.config / "mimeapps.list"; }
    fs::path nemo() const { return roots.data / "nemo/actions"; }
    fs::path nautilus() const { return roots.data / "nautilus/scripts/Varlo"; }
    fs::path icon(int size) const {
        return roots.data / ("icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/varlo.png");
    }
    // Every file that belongs to us alone: 4 menu and type files, 8 icons, 14 Nemo actions and 11
    // scripts in two places each, 48 paths in all. The removal tests walk this list, so a file
    // newly written by registration has to be added here or its removal goes unchecked.
    std::vector<fs::path> ours() const {
        std::vector<fs::path> out = {file_menu(), archive_menu(), mime_package(), desktop_entry()};
        for (int size : ICON_SIZES) out.push_back(icon(size));
        for (const char* key : FILE_KEYS)
            out.push_back(nemo() / ("varlo-pliki-" + std::string(key) + ".nemo_action"));
        for (const char* key : ARCHIVE_KEYS)
            out.push_back(nemo() / ("varlo-archiwa-" + std::string(key) + ".nemo_action"));
        // There are 11 scripts for 14 menu items because "send", "pack-here" and "hash" occur in
        // both menus. Nemo's copy is named after the verb, which its actions refer to, while
        // Nautilus shows the file name itself and so gets the label.
        for (const auto& [verb, name] : SCRIPTS) {
            out.push_back(nemo() / ("varlo-" + std::string(verb)));
            out.push_back(nautilus() / name);
        }
        return out;
    }
    // The contents in the fixed order of ours(), followed by the shared list. Two snapshots are
    // equal when no file's text changed in between; permissions are not part of it.
    std::vector<std::string> snapshot() const {
        std::vector<std::string> out;
        for (const fs::path& p : ours()) out.push_back(read_file(p));
        out.push_back(read_file(mimeapps()));
        return out;
    }
};

// The mask drops the file type and keeps the permission bits, including set-id and sticky. A file
// that is missing gives 0, which matches none of the expected modes, so the comparison fails
// without a separate check for existence.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// desktop-file-validate's verdict: its exit code and what it said.
std::pair<int, std::string> validate(const fs::path& entry) {
    // The path is put between plain single quotes, so it must not contain one itself. Error output
    // is joined to standard output, because the pipe carries just the latter and the complaints
    // are wanted whichever way they come.
    const std::string command = "/usr/bin/desktop-file-validate '" + entry.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // pclose returns a wait status, not an exit code. The exit code can be read from it only if
    // the process ended by itself; otherwise -1 is returned, which no caller accepts.
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// What desktop-file-validate says of a service menu beyond what every KDE
// service menu draws from it: the type Service with its keys, KDE's key
// "ExcludeServiceTypes", the pseudo type "all/allfiles" and the separator
// "_SEPARATOR_" in the action list (after which it reads no more actions, so
// the actions are matched to their groups here).
std::vector<std::string> service_menu_complaints(const fs::path& menu) {
    const auto [code, said] = validate(menu);
    std::vector<std::string> left;
    std::size_t at = 0;
    while (at < said.size()) {
        // A last line without a line break ends at the end of the text. Then at becomes size() + 1
        // and the loop stops.
        const std::size_t end = std::min(said.find('\n', at), said.size());
        const std::string line = said.substr(at, end - at);
        at = end + 1;
        const bool kde = line.find("\"all\" is an unregistered media type") != std::string::npos ||
                         line.find("invalid action identifier \"_SEPARATOR_\"") != std::string::npos ||
                         line.find("but the type is \"Service\" while this key is only valid") != std::string::npos ||
                         line.find("contains key \"ExcludeServiceTypes\" in group \"Desktop Entry\"") !=
                             std::string::npos ||
                         line.find("exists, but there is no matching action") != std::string::npos;
        if (!line.empty() && !kde) left.push_back(line);
    }
    // Code 1 is accepted along with 0 because the complaints filtered out above are enough to make
    // the tool report failure. Anything else, such as -1 after a signal or 127 from a shell that
    // did not find the tool, means that there was no verdict to read.
    if (code != 0 && code != 1) left.push_back("exit code " + std::to_string(code));
    const std::string text = read_file(menu);
    // 9 is the length of "\nActions=", so list points at the first action name. The line break in
    // the pattern keeps a longer key that merely ends in "Actions=" from matching.
    const std::size_t list = text.find("\nActions=") + 9;
    std::set<std::string> actions, groups;
    std::string name;
    // A name is taken over when its semicolon is reached, so the list must end in one, as it does
    // in both expected menus. A last name without it would be missing from actions and show up as
    // a mismatch with the groups.
    for (std::size_t i = list; text[i] != '\n'; ++i) {
        if (text[i] != ';') {
            name += text[i];
            continue;
        }
        if (name != "_SEPARATOR_") actions.insert(name);
        name.clear();
    }
    // 17 is the length of "\n[Desktop Action ". For "\n[Desktop Action 00send]" the bracket lies
    // 23 characters after g, and 23 - 17 = 6 characters give "00send". The ++g steps past the
    // match so that the next search does not find it again.
    for (std::size_t g = 0; (g = text.find("\n[Desktop Action ", g)) != std::string::npos; ++g)
        groups.insert(text.substr(g + 17, text.find(']', g) - g - 17));
    if (actions != groups) left.push_back("the actions are not their groups");
    return left;
}

// Width and height of a PNG file, from its header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
    // PNG stores numbers with the highest byte first: 00 00 01 00 becomes 256. The cast to
    // unsigned char is needed because a plain char may be signed, and a byte from 0x80 up would
    // then set all the higher bits.
    const auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    // A PNG file starts with 8 signature bytes, followed by the length of the first chunk, its
    // name "IHDR" at offset 12, the width at 16 and the height at 20. The 24 bytes checked for are
    // the ones read here. An empty or foreign file gives 0 by 0, which equals no icon size.
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    return {be32(16), be32(20)};
}

TEST(XdgIntegrationTest, RegistrationWritesTheExpectedFiles) {
    XdgFixture f;
    EXPECT_EQ(f.install(), std::nullopt);
    EXPECT_EQ(read_file(f.file_menu()), FILE_MENU);
    EXPECT_EQ(read_file(f.archive_menu()), ARCHIVE_MENU);
    EXPECT_EQ(read_file(f.mime_package()), MIME_PACKAGE);
    EXPECT_EQ(read_file(f.desktop_entry()), DESKTOP_ENTRY);
    EXPECT_EQ(read_file(f.mimeapps()),
              "[Default Applications]\napplication/x-varlo=varlo.desktop\n");
    EXPECT_EQ(mode_of(f.file_menu()), 0755u);
    EXPECT_EQ(mode_of(f.archive_menu()), 0755u);
    EXPECT_EQ(mode_of(f.mime_package()), 0644u);
    EXPECT_EQ(mode_of(f.desktop_entry()), 0644u);
    // The desktop's tools ran over the new files.
    EXPECT_TRUE(fs::exists(f.roots.data / "mime/mime.cache"));
    // This cache comes from update-desktop-database and the one above from update-mime-database.
    // Registration itself has no such file to write, so finding both shows that the tools were run
    // on the right folders.
    EXPECT_TRUE(fs::exists(f.roots.data / "applications/mimeinfo.cache"));

    const auto [code, said] = validate(f.desktop_entry());
    EXPECT_EQ(code, 0) << said;
    for (const fs::path& menu : {f.file_menu(), f.archive_menu()})
        EXPECT_EQ(service_menu_complaints(menu), std::vector<std::string>()) << menu;

    // The program icon at every size the menus and the entry name it by.
    for (int size : ICON_SIZES) {
        SCOPED_TRACE(size);
        const auto s = static_cast<std::uint32_t>(size);
        EXPECT_EQ(png_size(read_file(f.icon(size))), std::make_pair(s, s));
        EXPECT_EQ(mode_of(f.icon(size)), 0644u);
    }
    // The largest icon is the program's picture byte for byte. For the smaller ones the test
    // checks the dimensions and the mode, not how the picture looks.
    EXPECT_EQ(read_file(f.icon(256)), read_file(fs::path(VARLO_SOURCE_DIR) / "resources/varlo.png"));

    // Nemo: one action an item, the file menu on everything, the archive menu
    // on the archive types; each runs its verb's script beside it.
    EXPECT_EQ(read_file(f.nemo() / "varlo-pliki-02packpw.nemo_action"),
              "[Nemo Action]\nName=Spakuj z hasłem…\nComment=Spakuj z hasłem…\nExec=<varlo-pack-password %F>\n"
              "Icon-Name=varlo\nSelection=notnone\nExtensions=any;\n");
    // Skips the 9 characters of "MimeType=" and takes the rest of the menu text, which is cut at
    // the line break below. Nemo's action must name the same types in the same order as the KDE
    // menu, and taking them from there saves a second copy of the list.
    const std::string archive_types =
        ARCHIVE_MENU + std::string(ARCHIVE_MENU).find("MimeType=") + 9;
    EXPECT_EQ(read_file(f.nemo() / "varlo-archiwa-01here.nemo_action"),
              "[Nemo Action]\nName=Wypakuj tutaj…\nComment=Wypakuj tutaj…\nExec=<varlo-unpack-here %F>\n"
              "Icon-Name=varlo\nSelection=notnone\nMimetypes=" +
                  archive_types.substr(0, archive_types.find('\n')) + "\n");
    for (const char* key : FILE_KEYS)
        EXPECT_EQ(mode_of(f.nemo() / ("varlo-pliki-" + std::string(key) + ".nemo_action")), 0644u) << key;
    // Nautilus: one script a verb in its "Varlo" sub-menu; the same script
    // serves Nemo's actions.
    for (const auto& [verb, name] : SCRIPTS) {
        SCOPED_TRACE(verb);
        const std::string script = read_file(f.nautilus() / name);
        EXPECT_EQ(script, context_script(PROGRAM, verb));
        EXPECT_EQ(read_file(f.nemo() / ("varlo-" + std::string(verb))), script);
        EXPECT_EQ(mode_of(f.nautilus() / name), 0755u);
        EXPECT_EQ(mode_of(f.nemo() / ("varlo-" + std::string(verb))), 0755u);
    }
    // A single quote in the path closes the quoted text, is added escaped and opens it again. A
    // file name that does not start with "/" gets the current folder put in front. The "&" starts
    // one run of the program for each file without waiting for the one before.
    EXPECT_EQ(context_script("/opt/it's/varlo", "hash"),
              "#!/bin/sh\nfor f in \"$@\"; do\n\tcase $f in\n\t/*) ;;\n\t*) f=$PWD/$f ;;\n\tesac\n"
              "\t'/opt/it'\\''s/varlo' --ctx hash \"$f\" &\ndone\n");

    // Registering again over existing files must change nothing. In particular the default in
    // mimeapps.list may not be added a second time.
    const std::vector<std::string> first = f.snapshot();
    EXPECT_EQ(f.install(), std::nullopt);
    EXPECT_EQ(f.snapshot(), first);
}

// The scripts get the names of whatever the user selected: each reaches the
// program whole, as one absolute path after "--ctx VERB", and nothing in a
// name is ever run. The program stands in a folder of a hostile name too.
TEST(XdgIntegrationTest, ScriptsHandOverHostileNamesWhole) {
    TempDir dir;
    const fs::path bin = dir / "bin $(touch zly) 'x' \"y\"";
    const fs::path runs = dir / "runs";
    fs::create_directories(runs);
    // Records each run's arguments, NUL-separated, in a file of its own.
    write_file(bin / "varlo",
               "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" + runs.string() + "/$$.tmp\" && mv \"" + runs.string() +
                   "/$$.tmp\" \"" + runs.string() + "/$$\"\n");
    fs::permissions(bin / "varlo", fs::perms::owner_all);
    const fs::path script = dir / "script";
    write_file(script, context_script((bin / "varlo").string(), "pack-here"));
    fs::permissions(script, fs::perms::owner_all);
    const fs::path here = dir / "tu";
    fs::create_directories(here);
    // Between them the names hold what a shell could misread: spaces, both kinds of quotes,
    // command substitution, a pattern, a line break and a backslash at the end. "-h" and
    // "--register" could be taken for options if they were passed on bare. The last name is
    // absolute already and must arrive without the folder in front.
    const std::vector<std::string> names = {
        "a b.txt", "-h", "--register", "$(touch zly)", "`touch zly`", "x'y\"z", "nowa\nlinia", "*", "zażółć\\",
        (dir / "absolutna ścieżka").string()};
    // Started as the file manager starts it: in the folder, the names as
    // its arguments.
    std::string command = "cd " + test::shell_quote(here.string()) + " && " + test::shell_quote(script.string());
    for (const std::string& n : names) command += " " + test::shell_quote(n);
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::multiset<std::vector<std::string>> got;
    // The script puts the program in the background, so system() can return before the runs have
    // finished. The loop looks every 10 ms for one finished file per name and gives up after about
    // 60 seconds of waiting. It does not fail by itself; the comparison below then shows which
    // runs are missing.
    for (int waited = 0; waited < 60000; waited += 10) {
        std::size_t done = 0;
        for (const auto& e : fs::directory_iterator(runs)) done += e.path().extension() != ".tmp";
        if (done == names.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& e : fs::directory_iterator(runs)) {
        if (e.path().extension() == ".tmp") continue;
        const std::string bytes = read_file(e.path());
        std::vector<std::string> args;
        // Every argument ends in a NUL, the last one included, so each search finds an end. NUL is
        // the one byte a file name cannot contain, which keeps the name with a line break in one
        // piece.
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t end = bytes.find('\0', at);
            args.push_back(bytes.substr(at, end - at));
            at = end + 1;
        }
        got.insert(args);
    }
    // The runs finish in any order, so the comparison must not depend on it. A multiset also keeps
    // duplicates, which would reveal a name handed over twice.
    std::multiset<std::vector<std::string>> want;
    for (const std::string& n : names)
        want.insert({"--ctx", "pack-here", n.front() == '/' ? n : (here / n).string()});
    EXPECT_EQ(got, want);
    // Each touch in a hostile name would create "zly" in the folder where it ran. The script runs
    // in here, and the folder above is checked too.
    EXPECT_FALSE(fs::exists(here / "zly"));
    EXPECT_FALSE(fs::exists(dir / "zly"));
}

// Nautilus keeps scripts for a user only: a machine's registration writes
// every other piece.
TEST(XdgIntegrationTest, TheMachineHasNoNautilusScripts) {
    XdgFixture f;
    // An unset scripts root stands for the machine's registration. The scope passed by install()
    // is still the user's, so this one setting is what the test examines, and removal has to cope
    // with it in the same way.
    f.roots.scripts.reset();
    ASSERT_EQ(f.install(), std::nullopt);
    EXPECT_FALSE(fs::exists(f.nautilus().parent_path()));
    EXPECT_TRUE(fs::exists(f.nemo() / "varlo-hash"));
    EXPECT_TRUE(fs::exists(f.icon(48)));
    ASSERT_EQ(f.uninstall(), std::nullopt);
    EXPECT_FALSE(fs::exists(f.nemo() / "varlo-hash"));
    EXPECT_FALSE(fs::exists(f.icon(48)));
}

TEST(XdgIntegrationTest, RemovalTwiceAndDefaultsOfOthers) {
    XdgFixture f;
    // The list holds the user's own choices beside ours, which stay as they are.
    const std::string before =
        "[Added Associations]\ntext/plain=kate.desktop;\n\n[Default "
        "Applications]\ntext/plain=kate.desktop\n";
    write_file(f.mimeapps(), before);
    ASSERT_EQ(f.install(), std::nullopt);
    EXPECT_EQ(read_file(f.mimeapps()),
              "[Added Associations]\ntext/plain=kate.desktop;\n\n[Default Applications]\n"
              "application/x-varlo=varlo.desktop\ntext/plain=kate.desktop\n");
    EXPECT_EQ(f.uninstall(), std::nullopt);
    for (const fs::path& p : f.ours()) EXPECT_FALSE(fs::exists(p)) << p;
    // Nautilus's folder of ours goes with its scripts.
    EXPECT_FALSE(fs::exists(f.nautilus()));
    // The text is back to what it was, character for character: our line went, while the group and
    // the other program's default stayed. A second removal then finds nothing of ours and still
    // counts as success.
    EXPECT_EQ(read_file(f.mimeapps()), before);
    EXPECT_EQ(f.uninstall(), std::nullopt);
    EXPECT_EQ(read_file(f.mimeapps()), before);

    // A file the user put in that folder keeps it, and stays.
    ASSERT_EQ(f.install(), std::nullopt);
    write_file(f.nautilus() / "moj skrypt", "#!/bin/sh\n");
    EXPECT_EQ(f.uninstall(), std::nullopt);
    EXPECT_EQ(read_file(f.nautilus() / "moj skrypt"), "#!/bin/sh\n");
    for (const fs::path& p : f.ours()) EXPECT_FALSE(fs::exists(p)) << p;

    // Nothing there at all: removal succeeds.
    XdgFixture empty;
    EXPECT_EQ(empty.uninstall(), std::nullopt);
    // Removal must not create the list just to take nothing out of it.
    EXPECT_FALSE(fs::exists(empty.mimeapps()));

    // The type given to another program since stays that program's.
    for (const char* other : {"application/x-varlo=ark.desktop\n",
                              "application/x-varlo=ark.desktop;varlo.desktop;\n"}) {
        // The first name in the value is the one that counts. In the second case ark.desktop comes
        // first, so the type is not ours any more even though varlo.desktop still follows it, and
        // the whole line stays unchanged. Our own files are removed in both cases.
        XdgFixture g;
        ASSERT_EQ(g.install(), std::nullopt);
        const std::string changed = std::string("[Default Applications]\n") + other;
        write_file(g.mimeapps(), changed);
        EXPECT_EQ(g.uninstall(), std::nullopt);
        EXPECT_EQ(read_file(g.mimeapps()), changed);
        for (const fs::path& p : g.ours()) EXPECT_FALSE(fs::exists(p)) << p;
    }
}

TEST(XdgIntegrationTest, FailuresNameTheFileAndTheCode) {
    XdgFixture f;
    // A folder where the service menus' folder should be.
    write_file(f.roots.data / "kio", "a file");
    // On Linux, 20 is ENOTDIR: "kio" is a plain file, so no folder can be made below it. The
    // service menu is written before the media type package, which is why the latter must be
    // absent after the failure.
    EXPECT_EQ(f.install(), "Nie można utworzyć " + f.file_menu().string() + " (kod 20).");
    EXPECT_FALSE(fs::exists(f.mime_package()));

    XdgFixture g;
    ASSERT_EQ(g.install(), std::nullopt);
    fs::remove(g.file_menu());
    // A folder with something in it takes the place of the menu file and cannot be removed as if
    // it were a file. On Linux this gives 39, ENOTEMPTY. A missing file would not do for this
    // test, since removal accepts that.
    fs::create_directories(g.file_menu() / "inside");
    EXPECT_EQ(g.uninstall(), "Nie można usunąć " + g.file_menu().string() + " (kod 39).");
    // Removal stopped there: the archive menu is still in place.
    EXPECT_TRUE(fs::exists(g.archive_menu()));
}

TEST(XdgIntegrationTest, MimeappsDefaults) {
    constexpr std::string_view TYPE = "application/x-varlo";
    // Our line goes directly below the group heading, and any earlier line for the same type
    // disappears, whatever spaces, list or line ending it had. A missing group is added at the end
    // after an empty line, and a last line without a line break gets one first. Keys are compared
    // whole and within the one group, so "application/x-varlo2" and an added association are left
    // alone.
    const struct {
        const char* name;
        std::string text;
        std::string with_ours;              // after setting varlo.desktop
        std::optional<std::string> before;  // the default read before
    } cases[] = {
        {"empty", "", "[Default Applications]\napplication/x-varlo=varlo.desktop\n", std::nullopt},
        {"other groups only", "[Added Associations]\nx/y=a.desktop;",
         "[Added Associations]\nx/y=a.desktop;\n\n[Default "
         "Applications]\napplication/x-varlo=varlo.desktop\n",
         std::nullopt},
        {"group name at the end", "[Default Applications]",
         "[Default Applications]\napplication/x-varlo=varlo.desktop\n", std::nullopt},
        {"another program first",
         "[Default Applications]\n application/x-varlo = ark.desktop;varlo.desktop;\r\nb=c\n",
         "[Default Applications]\napplication/x-varlo=varlo.desktop\nb=c\n", "ark.desktop"},
        {"twice: the first counts, one stays",
         "[Default "
         "Applications]\napplication/x-varlo=varlo.desktop\napplication/x-varlo=ark.desktop\n",
         "[Default Applications]\napplication/x-varlo=varlo.desktop\n", "varlo.desktop"},
        {"the same key in another group is not a default",
         "[Added Associations]\napplication/x-varlo=ark.desktop;\n[Default Applications]\n",
         "[Added Associations]\napplication/x-varlo=ark.desktop;\n[Default Applications]\n"
         "application/x-varlo=varlo.desktop\n",
         std::nullopt},
        {"a longer key is another type",
         "[Default Applications]\napplication/x-varlo2=ark.desktop\n",
         "[Default "
         "Applications]\napplication/x-varlo=varlo.desktop\napplication/x-varlo2=ark.desktop\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mimeapps_default(c.text, TYPE), c.before);
        const std::string set = mimeapps_with_default(c.text, TYPE, "varlo.desktop");
        EXPECT_EQ(set, c.with_ours);
        EXPECT_EQ(mimeapps_default(set, TYPE), "varlo.desktop");
        // Setting the same default twice gives the same text, which repeated registration relies
        // on.
        EXPECT_EQ(mimeapps_with_default(set, TYPE, "varlo.desktop"), set);
        // Passing no program removes the default. The check reads the default back instead of
        // comparing texts, because an emptied group may remain.
        const std::string removed = mimeapps_with_default(set, TYPE, std::nullopt);
        EXPECT_EQ(mimeapps_default(removed, TYPE), std::nullopt);
    }
}

// The Exec value read back by the Desktop Entry rules, written here apart
// from the writer: the string escapes first, then the quoting of arguments,
// then "%%".
std::vector<std::string> parse_exec(std::string_view value) {
    // First pass, over the whole value. The text "/a\\$b" in the file, quotes included, becomes
    // "/a\$b" here, and the second pass turns that into /a$b. Swapping the passes would let the
    // quoting rules see backslashes that belong to the string escapes.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            unescaped += value[i];
            continue;
        }
        const char n = value[++i];
        // Any other character after a backslash stands for itself, so two backslashes give one.
        // The ++i has already consumed it, which keeps the second backslash from starting a new
        // escape.
        unescaped += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    }
    std::vector<std::string> args;
    std::string arg;
    // any tells an argument that is empty but quoted from no argument at all: "" yields one empty
    // string, while several spaces in a row yield nothing.
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        const char c = unescaped[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < unescaped.size() &&
                       std::string_view("\"`$\\").find(unescaped[i + 1]) !=
                           std::string_view::npos) {
                arg += unescaped[++i];
            } else {
                arg += c;
            }
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ' ') {
            if (any) args.push_back(arg);
            arg.clear();
            any = false;
        } else {
            arg += c;
            any = true;
        }
    }
    if (any) args.push_back(arg);
    // The percent signs come last, argument by argument: "100%% varlo" becomes "100% varlo".
    // Skipping the second sign makes four give two. A single "%f" is left as it is, so the tests
    // can see the field code as the final argument.
    for (std::string& a : args) {
        std::string out;
        for (std::size_t i = 0; i < a.size(); ++i) {
            out += a[i];
            if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
        }
        a = out;
    }
    return args;
}

// Returns the value of the Exec line numbered from 0; 6 is the length of "\nExec=". The text must
// contain at least which + 1 such lines. In the file menu, 2 selects the third action, "02packpw".
std::string exec_line(const std::string& entry_text, std::size_t which = 0) {
    std::size_t at = 0;
    for (std::size_t i = 0; i <= which; ++i) at = entry_text.find("\nExec=", at) + 6;
    return entry_text.substr(at, entry_text.find('\n', at) - at);
}

TEST(XdgIntegrationTest, ProgramPathComesBackExactFromExec) {
    // The paths combine spaces with every character that needs treatment in one of the two layers
    // or as a percent sign. The second has "%f" as part of a folder name, which must not come back
    // as a field code. The third ends in a backslash right before the closing quote, which it
    // would escape if it were not doubled itself.
    const char* const programs[] = {
        "/opt/My Apps/Varlo \"Pro\"/$HOME`id`/100% varlo\\bin/varlo",
        "/opt/a%f b/%%/varlo",
        "/opt/back\\slash/varlo\\",
    };
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        XdgFixture f;
        ASSERT_EQ(f.install(fs::path(program)), std::nullopt);
        const std::string entry = read_file(f.desktop_entry());
        EXPECT_EQ(parse_exec(exec_line(entry)),
                  (std::vector<std::string>{program, "--ctx", "open", "%f"}));
        const std::string menu = read_file(f.file_menu());
        EXPECT_EQ(parse_exec(exec_line(menu, 2)),
                  (std::vector<std::string>{program, "--ctx", "pack-password", "%f"}));
        const auto [code, said] = validate(f.desktop_entry());
        EXPECT_EQ(code, 0) << said;
    }
    // The escaping as it stands in the file: '$' quoted, then the backslash
    // escaped again as a string.
    EXPECT_EQ(desktop_exec("/a$b", "x"), "\"/a\\\\$b\" x");
    // The percent sign is doubled. The quote first becomes \" and then, as a string, \\", so the
    // file holds two backslashes before it. The quote after that closes the argument.
    EXPECT_EQ(desktop_exec("/a%b\"", "x"), "\"/a%%b\\\\\"\" x");
}

}  // namespace
}  // namespace varlo::gui
