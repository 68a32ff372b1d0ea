/*
 * Covers how settings are read from JSON text, written back, and joined with the built-in
 * profiles. The read tests put a text into a temporary folder, load it and compare the whole
 * Settings value, so one wrong field is enough to fail. Two baselines recur: default_settings() is
 * what a refused file gives, and a plain Settings with a few fields changed is what an accepted
 * file with keys left out gives. The save tests compare exact bytes, load them back and look at
 * the files around the target. The built-in list, merge and put tests work on values in memory
 * alone.
 */
#include "core/services/settings.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// One profile object; `changes` replaces a field's JSON value, or removes the
// field when the value is empty.
std::string profile_json(const std::map<std::string, std::string>& changes = {}) {
    // A vector rather than a map, so the keys come out in this order. The values are raw JSON:
    // strings carry their own quotes and nothing is escaped later, which lets a case put any type
    // or broken text into a field.
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"name", R"("P")"},       {"format", R"("zip")"},       {"level", R"("normal")"},
        {"suite", R"("aes256")"}, {"password", "true"},         {"hide_names", "false"},
        {"volume_size", "7"},     {"delete_sources", R"("keep")"}, {"sfx", "false"},
    };
    std::string out = "{";
    for (const auto& [key, value] : fields) {
        auto it = changes.find(key);
        // A replacement may hold more than one value: "false,\"sfx\":false" for sfx writes that
        // key twice in the same object.
        const std::string& v = it == changes.end() ? value : it->second;
        if (v.empty()) continue;
        // out starts as "{", so a size above 1 means that a field has been written and a comma is
        // due. This stays right when the first fields are the removed ones.
        if (out.size() > 1) out += ",";
        out += "\"" + key + "\":" + v;
    }
    for (const auto& [key, value] : changes) {
        // Keys outside the nine above, such as builtin or x, go at the end. Their comma is written
        // without a check, so at least one of the nine must have been kept. An empty value does
        // not remove such a key, it leaves broken JSON.
        const bool known = std::any_of(fields.begin(), fields.end(),
                                       [&](const auto& f) { return f.first == key; });
        if (!known) out += ",\"" + key + "\":" + value;
    }
    return out + "}";
}

// What profile_json() reads as.
Profile profile_p() {
    // hide_names, delete_sources and sfx are left at the defaults of Profile. These have to agree
    // with false, "keep" and false in the JSON above, or the cases that expect this profile fail.
    Profile p;
    p.name = "P";
    p.format = ArchiveFormat::zip;
    p.level = Level::normal;
    p.suite = Suite::aes256;
    p.password = true;
    p.volume_size = 7;
    return p;
}

// Takes the profile as text, in object or array form. The other keys of the file are left out, so
// an accepted text reads as missing_keys_with() and a refused one as the defaults.
std::string with_profile(const std::string& profile) {
    return R"({"profiles":[)" + profile + "]}";
}

// A valid file with keys missing: the values of the "key missing" column.
Settings missing_keys() {
    Settings s;
    // This field keeps the two baselines apart: it is "Normalne" in default_settings(). If both
    // were equal, a refused file and an accepted one could not be told apart below. EXPECT is used
    // because a fatal ASSERT needs a function that returns void.
    EXPECT_EQ(s.last_profile, "");
    return s;
}

Settings missing_keys_with(const Profile& p) {
    Settings s;
    s.profiles = {p};
    return s;
}

// Starts from a fresh profile_p() on each call, so a case names just the field that should differ
// while the others are still compared.
Profile changed(std::function<void(Profile&)> change) {
    Profile p = profile_p();
    change(p);
    return p;
}

// One wrong value refuses the whole file, and the good keys beside it are lost too:
// {"language":"en","theme":5,...} reads as the defaults, not as language "en". A wrong type, a
// repeated known key, a byte-order mark, a fraction or exponent in an integer, invalid UTF-8 and
// text after the value all count as wrong. Unknown keys are skipped whatever they hold, and
// unknown words for language or theme are kept as text. 9223372036854775808 is refused because it
// is one above the largest signed 64-bit value.
TEST(SettingsTest, ReadingFileTexts) {
    const Settings defaults = default_settings();
    EXPECT_EQ(defaults.last_profile, "Normalne");
    EXPECT_EQ(defaults.update_url, "https://update.varlo-test.invalid/manifest.json");
    // 8 characters up to the host, 25 of host and 14 of path make 47.
    EXPECT_EQ(defaults.update_url.size(), 47u);

    // Builds on missing_keys() and not on the defaults, because the texts it serves leave out the
    // keys they do not test.
    const auto with = [](std::function<void(Settings&)> f) {
        Settings s = missing_keys();
        f(s);
        return s;
    };
    // Profiles have rules of their own. A missing sfx refuses the file, a missing builtin does
    // not, and the array form needs nine elements or ten, the tenth being builtin. Spelling is
    // judged per field: format takes "TAR.GZ", ".tgz" and "7zip", level takes "MAX" and "9", but
    // suite refuses "Cascade" and takes either a plain string or an object such as
    // {"cascade3":null}. An unknown string in delete_sources falls back to keep, while a number
    // there refuses the file. One bad profile of two refuses both.
    const struct {
        const char* what;
        std::optional<std::string> text;  // none: no file
        Settings expected;
    } cases[] = {
        {"no file", std::nullopt, defaults},
        {"empty object", "{}", missing_keys()},
        {"empty array", "[]", missing_keys()},
        {"white space around", " \r\n\t{}\n ", missing_keys()},
        {"theme 5", R"({"language":"en","theme":5,"profiles":[]})", defaults},
        {"update_url null", R"({"language":"en","update_url":null})", defaults},
        {"language twice", R"({"language":"pl","language":"pl"})", defaults},
        {"byte-order mark", "\xEF\xBB\xBF{}", defaults},
        {"fraction", R"({"last_update_check":1.0})", defaults},
        {"exponent", R"({"last_update_check":1e3})", defaults},
        {"above i64", R"({"last_update_check":9223372036854775808})", defaults},
        {"trailing text", "{} x", defaults},
        {"a number", "5", defaults},
        {"ten elements", R"(["pl","dark",false,[],"",true,0,"u",true,1])", defaults},
        {"invalid UTF-8", "{\"language\":\"\xC5\"}", defaults},
        {"object in extra key", R"({"x":{"a":[1,{"b":null}]},"language":"de"})",
         with([](Settings& s) { s.language = "de"; })},
        {"extra key of any value", R"({"theme":"light","z":[5,"x"]})",
         with([](Settings& s) { s.theme = "light"; })},
        {"update_url empty", R"({"update_url":""})", missing_keys()},
        {"update_url three spaces", R"({"update_url":"   "})", missing_keys()},
        {"update_url Unicode spaces", "{\"update_url\":\"\xC2\xA0\\t\xE2\x80\x83\"}",
         missing_keys()},
        {"update_url kept", R"({"update_url":" https://x/m.json"})",
         with([](Settings& s) { s.update_url = " https://x/m.json"; })},
        {"language EN kept", R"({"language":"EN"})", with([](Settings& s) { s.language = "EN"; })},
        {"theme kept as text", R"({"theme":"blue"})", with([](Settings& s) { s.theme = "blue"; })},
        {"-5 kept", R"({"last_update_check":-5})",
         with([](Settings& s) { s.last_update_check = -5; })},
        {"array form, short",
         R"(["cs","light",true,[],"Moje",false,12])", with([](Settings& s) {
             // An array gives the fields by position, in the order in which the saved form lists
             // its keys. These seven elements reach last_update_check, and the last two fields
             // stay as in missing_keys(). The saved form has nine keys, which is why the case with
             // ten elements is refused.
             s.language = "cs";
             s.theme = "light";
             s.protect_close = true;
             s.last_profile = "Moje";
             s.check_updates = false;
             s.last_update_check = 12;
         })},
        // Profiles.
        {"profile object", with_profile(profile_json()), missing_keys_with(profile_p())},
        {"profile array of nine",
         with_profile(R"(["P","zip","normal","aes256",true,false,7,"keep",false])"),
         missing_keys_with(profile_p())},
        {"profile array of ten, builtin ignored",
         with_profile(R"(["P","zip","normal","aes256",true,false,7,"keep",false,true])"),
         missing_keys_with(changed([](Profile& p) { p.builtin = true; }))},
        {"profile array of eight", with_profile(R"(["P","zip","normal","aes256",true,false,7,"keep"])"),
         defaults},
        {"profile array of eleven",
         with_profile(R"(["P","zip","normal","aes256",true,false,7,"keep",false,false,1])"),
         defaults},
        {"profile without sfx", with_profile(profile_json({{"sfx", ""}})), defaults},
        {"profile without builtin", with_profile(profile_json({{"builtin", "false"}})),
         missing_keys_with(profile_p())},
        {"profile with sfx twice", with_profile(profile_json({{"sfx", "false,\"sfx\":false"}})),
         defaults},
        {"profile with extra key", with_profile(profile_json({{"x", "{\"y\":[]}"}})),
         missing_keys_with(profile_p())},
        {"format gz", with_profile(profile_json({{"format", R"("gz")"}})), defaults},
        {"format empty", with_profile(profile_json({{"format", R"("")"}})), defaults},
        {"format SEVEN_Z", with_profile(profile_json({{"format", R"("SEVEN_Z")"}})), defaults},
        {"format tar_gz", with_profile(profile_json({{"format", R"("tar_gz")"}})),
         missing_keys_with(changed([](Profile& p) { p.format = ArchiveFormat::tar_gz; }))},
        {"format TAR.GZ", with_profile(profile_json({{"format", R"("TAR.GZ")"}})),
         missing_keys_with(changed([](Profile& p) { p.format = ArchiveFormat::tar_gz; }))},
        {"format .tgz", with_profile(profile_json({{"format", R"(".tgz")"}})),
         missing_keys_with(changed([](Profile& p) { p.format = ArchiveFormat::tar_gz; }))},
        {"format 7zip", with_profile(profile_json({{"format", R"("7zip")"}})),
         missing_keys_with(changed([](Profile& p) { p.format = ArchiveFormat::seven_z; }))},
        {"format seven_z", with_profile(profile_json({{"format", R"("seven_z")"}})),
         missing_keys_with(changed([](Profile& p) { p.format = ArchiveFormat::seven_z; }))},
        {"format tar_bz2 by hand", with_profile(profile_json({{"format", R"("tar_bz2")"}})),
         missing_keys_with(changed([](Profile& p) { p.format = ArchiveFormat::tar_bz2; }))},
        {"format as number", with_profile(profile_json({{"format", "1"}})), defaults},
        {"level MAX", with_profile(profile_json({{"level", R"("MAX")"}})),
         missing_keys_with(changed([](Profile& p) { p.level = Level::max; }))},
        {"level 9", with_profile(profile_json({{"level", R"("9")"}})),
         missing_keys_with(changed([](Profile& p) { p.level = Level::max; }))},
        {"level maksymalna", with_profile(profile_json({{"level", R"("maksymalna")"}})),
         missing_keys_with(changed([](Profile& p) { p.level = Level::max; }))},
        {"level 2", with_profile(profile_json({{"level", R"("2")"}})), defaults},
        {"suite Cascade", with_profile(profile_json({{"suite", R"("Cascade")"}})), defaults},
        {"suite cascade", with_profile(profile_json({{"suite", R"("cascade")"}})),
         missing_keys_with(changed([](Profile& p) { p.suite = Suite::cascade; }))},
        {"suite as a one-key object", with_profile(profile_json({{"suite", R"({"cascade3":null})"}})),
         missing_keys_with(changed([](Profile& p) { p.suite = Suite::cascade3; }))},
        {"suite object with a value", with_profile(profile_json({{"suite", R"({"cascade3":1})"}})),
         defaults},
        {"suite object of two keys",
         with_profile(profile_json({{"suite", R"({"none":null,"aes256":null})"}})), defaults},
        {"suite empty object", with_profile(profile_json({{"suite", "{}"}})), defaults},
        {"delete_sources Delete", with_profile(profile_json({{"delete_sources", R"("Delete")"}})),
         missing_keys_with(profile_p())},
        {"delete_sources delete", with_profile(profile_json({{"delete_sources", R"("delete")"}})),
         missing_keys_with(changed([](Profile& p) { p.delete_sources = DeleteSources::del; }))},
        {"delete_sources wipe", with_profile(profile_json({{"delete_sources", R"("wipe")"}})),
         missing_keys_with(changed([](Profile& p) { p.delete_sources = DeleteSources::wipe; }))},
        {"delete_sources WIPE", with_profile(profile_json({{"delete_sources", R"("WIPE")"}})),
         missing_keys_with(profile_p())},
        {"delete_sources not a string", with_profile(profile_json({{"delete_sources", "1"}})),
         defaults},
        {"volume_size negative", with_profile(profile_json({{"volume_size", "-1"}})), defaults},
        {"volume_size largest", with_profile(profile_json({{"volume_size", "18446744073709551615"}})),
         missing_keys_with(changed([](Profile& p) { p.volume_size = UINT64_MAX; }))},
        {"one bad profile of two",
         R"({"profiles":[)" + profile_json() + "," + profile_json({{"format", R"("rar")"}}) + "]}",
         defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so the "no file" case cannot find the text of another one.
        TempDir t;
        const fs::path file = t / "Varlo" / "ustawienia.json";
        // The Varlo folder is not created here, so this relies on write_file() to make missing
        // parent folders.
        if (c.text) write_file(file, *c.text);
        EXPECT_EQ(load_settings_from(file), c.expected);
    }
}

// A file that cannot be used is not reported to the caller: load_settings_from() returns a plain
// Settings in each of these cases, with no error to check.
TEST(SettingsTest, UnusableFilesGiveTheDefaults) {
    TempDir t;
    // No folder at all.
    EXPECT_EQ(load_settings_from(t / "brak" / "ustawienia.json"), default_settings());
    // A folder in the file's place.
    fs::create_directories(t / "folder" / "ustawienia.json");
    EXPECT_EQ(load_settings_from(t / "folder" / "ustawienia.json"), default_settings());
    // Valid, but larger than any settings file: refused before it is read whole.
    const std::string big = R"({"language":"de"})" + std::string(MAX_SETTINGS_SIZE, ' ');
    // The object takes 17 bytes, so the text is 17 bytes over the limit. The padding is white
    // space, which the reader accepts around the object, so size is the one reason left for a
    // refusal.
    write_file(t / "big.json", big);
    EXPECT_EQ(load_settings_from(t / "big.json"), default_settings());
    // Cuts off 17 trailing spaces and leaves the object whole. The file is now exactly
    // MAX_SETTINGS_SIZE bytes long, and that size is still accepted.
    write_file(t / "fits.json", big.substr(0, MAX_SETTINGS_SIZE));
    EXPECT_EQ(load_settings_from(t / "fits.json").language, "de");
}

// Pins the bytes, not just the meaning: key order, two spaces per level, an empty list as [], and
// no line break after the last brace. Fields that hold their default are written as well.
TEST(SettingsTest, SavedForm) {
    const std::string defaults_text =
        "{\n"
        "  \"language\": \"pl\",\n"
        "  \"theme\": \"dark\",\n"
        "  \"protect_close\": false,\n"
        "  \"profiles\": [],\n"
        "  \"last_profile\": \"Normalne\",\n"
        "  \"check_updates\": true,\n"
        "  \"last_update_check\": 0,\n"
        "  \"update_url\": \"https://update.varlo-test.invalid/manifest.json\",\n"
        "  \"open_folder_after\": true\n"
        "}";
    TempDir t;
    const fs::path file = t / "Varlo" / "ustawienia.json";
    ASSERT_TRUE(save_settings_to(file, default_settings()));
    EXPECT_EQ(read_file(file), defaults_text);
    // Saving goes through this temporary file beside the target, and a successful save must not
    // leave it behind.
    EXPECT_FALSE(fs::exists(t / "Varlo" / "ustawienia.tmp"));

    Settings s = default_settings();
    s.last_update_check = -5;
    Profile p = BUILTIN_PROFILES[3];
    p.builtin = false;
    // The enumerator is del because delete is a C++ keyword; the file still says "delete".
    p.delete_sources = DeleteSources::del;
    s.profiles = {p};
    EXPECT_EQ(settings_text(s),
              "{\n"
              "  \"language\": \"pl\",\n"
              "  \"theme\": \"dark\",\n"
              "  \"protect_close\": false,\n"
              "  \"profiles\": [\n"
              "    {\n"
              "      \"name\": \"Bezpieczna wysyłka\",\n"
              "      \"format\": \"varlo\",\n"
              "      \"level\": \"normal\",\n"
              "      \"suite\": \"cascade3\",\n"
              "      \"password\": true,\n"
              "      \"hide_names\": true,\n"
              "      \"volume_size\": 0,\n"
              "      \"delete_sources\": \"delete\",\n"
              "      \"sfx\": false,\n"
              "      \"builtin\": false\n"
              "    }\n"
              "  ],\n"
              "  \"last_profile\": \"Normalne\",\n"
              "  \"check_updates\": true,\n"
              "  \"last_update_check\": -5,\n"
              "  \"update_url\": \"https://update.varlo-test.invalid/manifest.json\",\n"
              "  \"open_folder_after\": true\n"
              "}");
}

// Each field set on s differs from default_settings(), so one that is not written, or not read
// back, breaks the final comparison.
TEST(SettingsTest, WhatWasSavedLoadsBackEqual) {
    Settings s;
    s.language = "EN";
    s.theme = "system";
    s.protect_close = true;
    s.last_profile = "a\tb\"c";
    s.check_updates = false;
    // This value has no positive counterpart in 64 bits, so a reader that parsed the digits as a
    // signed number and then changed the sign would fail on it.
    s.last_update_check = INT64_MIN;
    s.update_url = "https://example.invalid/m.json";
    s.open_folder_after = false;
    Profile p = profile_p();
    p.name = "tab\there \"quoted\" back\\slash \x01 / żółw";
    p.format = ArchiveFormat::seven_z;
    // 2^64 - 1 has no exact double, the nearest being 2^64, so a number that passed through
    // floating point on the way would not come back equal.
    p.volume_size = UINT64_MAX;
    p.delete_sources = DeleteSources::wipe;
    s.profiles = {p, BUILTIN_PROFILES[4]};
    s.profiles[1].builtin = false;

    const std::string text = settings_text(s);
    // The pattern is a raw string, so its backslashes are the very bytes looked for in the file.
    EXPECT_NE(text.find(R"("name": "tab\there \"quoted\" back\\slash \u0001 / żółw")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("format": "seven_z")"), std::string::npos);

    TempDir t;
    const fs::path file = t / "ustawienia.json";
    ASSERT_TRUE(save_settings_to(file, s));
    EXPECT_EQ(load_settings_from(file), s);
}

TEST(SettingsTest, FailedSaveLeavesThePreviousFile) {
    TempDir t;
    // The data folder cannot be created: a file stands where a folder must be.
    write_file(t / "plik", "x");
    // The failure comes back as an error value of kind io, not as an exception.
    auto r = save_settings_to(t / "plik" / "Varlo" / "ustawienia.json", default_settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::io);

    // The temporary file cannot be written: the previous file stays byte for byte.
    const fs::path file = t / "Varlo" / "ustawienia.json";
    Settings old = default_settings();
    // Makes the old file differ from what the second save would write. With equal texts, a file
    // that was replaced after all would still pass the byte comparison.
    old.language = "fr";
    ASSERT_TRUE(save_settings_to(file, old));
    const std::string before = read_file(file);
    // A folder under the temporary name makes writing there fail. Since the new text goes to that
    // name before the target is touched, the previous file is still whole when the error is
    // returned.
    fs::create_directories(t / "Varlo" / "ustawienia.tmp");
    r = save_settings_to(file, default_settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::io);
    EXPECT_EQ(read_file(file), before);
}

// A damaged file costs the preferences for this run, never the file itself.
TEST(SettingsTest, AnUnusableFileIsMovedAsideBeforeSaving) {
    TempDir t;
    const fs::path dir = t / "Varlo";
    const fs::path file = dir / "ustawienia.json";
    const fs::path backup = dir / "ustawienia.json.bak";
    // The profiles are both good and only theme is wrong, yet the load gives none of them. Without
    // the backup, the next save would be the end of both.
    const std::string damaged = R"({"theme":5,"profiles":[)" + profile_json() + "," +
                                profile_json({{"name", R"("Q")"}}) + "]}";
    write_file(file, damaged);
    // An older backup gives way to the newly damaged file; it is neither kept nor numbered.
    write_file(backup, "starsza kopia");

    Settings loaded = load_settings_from(file);
    EXPECT_EQ(loaded, default_settings());
    loaded.theme = "dark";
    ASSERT_TRUE(save_settings_to(file, loaded));
    EXPECT_EQ(read_file(backup), damaged);
    EXPECT_EQ(read_file(file), settings_text(loaded));

    // A valid file is simply replaced, and the backup left as it is.
    Settings next = loaded;
    // next is copied from a value that was loaded from the damaged file, but a save has succeeded
    // since then, so that refused load no longer calls for a backup.
    next.language = "cs";
    ASSERT_TRUE(save_settings_to(file, next));
    EXPECT_EQ(load_settings_from(file), next);
    EXPECT_EQ(read_file(backup), damaged);

    // A failure that has passed by the time of the save (a read error, a
    // file being rewritten): what was loaded as defaults must not replace the
    // file that is valid again now.
    write_file(file, "{\"theme\":");
    // The file is valid again when the save below runs, just as it was before the save of next,
    // but this time it must go to the backup. So a look at the file at save time is not enough to
    // decide: it also counts that the last load was refused.
    Settings after_error = load_settings_from(file);
    EXPECT_EQ(after_error, default_settings());
    const std::string valid = settings_text(next);
    write_file(file, valid);
    ASSERT_TRUE(save_settings_to(file, after_error));
    EXPECT_EQ(read_file(backup), valid);
    EXPECT_EQ(read_file(file), settings_text(after_error));

    // Nothing to move when there was no file.
    TempDir fresh;
    // The folder is new, so the save has no file to set aside and must not fail over it.
    ASSERT_TRUE(save_settings_to(fresh / "ustawienia.json", next));
    EXPECT_FALSE(fs::exists(fresh / "ustawienia.json.bak"));
}

// The Part-named entry points work on "ustawienia.json" in the data folder.
TEST(SettingsTest, DataFolderFile) {
    TempDir t;
    const char* old = std::getenv("APPDATA");
    // The value is copied before setenv() runs, because the pointer from getenv() may not stay
    // valid after the environment changes. Later on, old is only tested for null.
    const std::string saved = old ? old : "";
    ::setenv("APPDATA", (t / "appdata").c_str(), 1);
    EXPECT_EQ(settings_path(), t / "appdata" / "Varlo" / "ustawienia.json");
    // No file has been written there yet, so the first load gives the defaults.
    EXPECT_EQ(load_settings(), default_settings());
    Settings s = default_settings();
    s.language = "de";
    // EXPECT and not ASSERT: a fatal failure would leave the test here and skip the restoring of
    // APPDATA, and later tests in the same process would see the temporary path.
    EXPECT_TRUE(save_settings(s));
    EXPECT_EQ(load_settings(), s);
    // A variable that was not set is removed again, since an empty value is not the same as none.
    if (old)
        ::setenv("APPDATA", saved.c_str(), 1);
    else
        ::unsetenv("APPDATA");
}

TEST(ProfilesTest, Builtins) {
    // With no saved profiles the result is the built-in list alone, in its own order.
    const auto list = profiles_with_builtins({});
    const std::vector<std::string> names = {
        "Normalne",           "Szybkie pakowanie",           "Maksymalna kompresja",
        "Bezpieczna wysyłka", "Załącznik e-mail (części 19 MB)", "Zgodny ZIP (AES-256)",
        "7z (AES-256, ukryte nazwy)"};
    // Stops the test on a different count, because the loop and the checks after it index both
    // lists.
    ASSERT_EQ(list.size(), names.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].name, names[i]);
        EXPECT_TRUE(list[i].builtin);
        EXPECT_TRUE(list[i].hide_names);
        EXPECT_EQ(list[i].delete_sources, DeleteSources::keep);
        EXPECT_FALSE(list[i].sfx);
    }
    EXPECT_EQ(list[3].suite, Suite::cascade3);
    // 19 × 1048576 = 19922944, so the 19 MB in the name are counted in units of 1024 × 1024 bytes.
    EXPECT_EQ(list[4].volume_size, 19922944u);
    EXPECT_EQ(list[5].format, ArchiveFormat::zip);
    EXPECT_EQ(list[6].format, ArchiveFormat::seven_z);
}

TEST(ProfilesTest, SavedProfilesMergeByName) {
    Profile normal_zip = profile_p();
    normal_zip.name = "Normalne";
    normal_zip.builtin = true;  // what the file says is never used
    Profile mine = profile_p();
    mine.name = "Moje";
    Profile lower = profile_p();
    lower.name = "normalne";
    Profile mine_again = mine;
    mine_again.level = Level::max;

    // Nine entries come out of the seven built-ins and four saved profiles. normal_zip takes over
    // place 0 because its name equals a built-in one, mine is appended at 7, and lower at 8, since
    // names are compared with case. mine_again adds nothing: it only replaces the fields at 7.
    auto merged = profiles_with_builtins({mine, normal_zip, lower, mine_again});
    ASSERT_EQ(merged.size(), 9u);
    EXPECT_EQ(merged[0].name, "Normalne");
    EXPECT_EQ(merged[0].format, ArchiveFormat::zip);
    // A saved profile that takes a built-in's place counts as the user's own, even though its
    // builtin was set on the way in.
    EXPECT_FALSE(merged[0].builtin);
    EXPECT_EQ(merged[1].name, "Szybkie pakowanie");
    EXPECT_TRUE(merged[1].builtin);
    EXPECT_EQ(merged[7].name, "Moje");  // one entry, at the first one's place, the last one's fields
    EXPECT_EQ(merged[7].level, Level::max);
    EXPECT_FALSE(merged[7].builtin);
    EXPECT_EQ(merged[8].name, "normalne");
}

// A new name is appended and a known name is replaced in place, so the order of the list does not
// change when a profile is edited.
TEST(ProfilesTest, PutProfile) {
    Settings s;
    Profile a = profile_p();
    a.name = "A";
    a.builtin = true;
    Profile b = profile_p();
    b.name = "B";
    put_profile(s, a);
    put_profile(s, b);
    ASSERT_EQ(s.profiles.size(), 2u);
    EXPECT_FALSE(s.profiles[0].builtin);

    // a still has builtin set, as put_profile() changed only what it stored. The copy therefore
    // checks that the flag is cleared on replacing too, not just on appending.
    Profile a2 = a;
    a2.volume_size = 99;
    put_profile(s, a2);
    ASSERT_EQ(s.profiles.size(), 2u);
    EXPECT_EQ(s.profiles[0].name, "A");
    EXPECT_EQ(s.profiles[0].volume_size, 99u);
    EXPECT_FALSE(s.profiles[0].builtin);
    EXPECT_EQ(s.profiles[1].name, "B");
}

}  // namespace
}  // namespace varlo
