/*
 * Runs the vault against real files: entries are put, saved, opened again and compared, then the
 * file, the key or the surroundings are spoiled and the error is checked. On saving, the entries
 * become a JSON list, which is encrypted under the master password if there is one, then protected
 * with a key kept in the configuration folder, and written as hexadecimal in a JSON record after
 * the magic VRLVAULT. Opening undoes these layers in reverse, so a hand-made file can fail at a
 * chosen one. The fixture VaultTest gives each test its own data and configuration folders through
 * environment variables. Those variables, the key derivation parameters and the forced random
 * failure belong to the whole process and must be put back after use.
 */
#include "core/services/vault.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/util.h"
#include "tests/support/seams.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, since the pointer from getenv may not
        // survive a change of the environment.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was not set before is removed again, because an empty value is not the same
    // as none.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, possibly over a newer value.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Not owned: the name must outlive the object. The callers here pass literals.
    const char* name_;
    // Empty when the variable did not exist before.
    std::optional<std::string> old_;
};

SecretBuffer secret(std::string_view s) {
    return SecretBuffer::from_slice(s);
}

std::vector<std::string> labels_of(const Vault& v) {
    std::vector<std::string> out;
    for (const VaultEntry& e : v.entries) out.push_back(e.label);
    return out;
}

// The password stored under the label, or "(brak)".
std::string stored(const Vault& v, std::string_view label) {
    auto got = vault_get(v.entries, label);
    return got ? std::string(got->view()) : "(brak)";
}

// Label and password pairs in entry order, as plain strings, so that two vaults can be compared
// with one EXPECT_EQ.
std::vector<std::pair<std::string, std::string>> contents_of(const Vault& v) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const VaultEntry& e : v.entries) out.emplace_back(e.label, std::string(e.password.view()));
    return out;
}

// A temporary data folder and configuration folder, and small Argon2id
// parameters for the master password.
class VaultTest : public ::testing::Test {
protected:
    VaultTest()
        : appdata_("APPDATA", data_root_.path().string()),
          config_("XDG_CONFIG_HOME", config_root_.path().string()) {
        set_vault_kdf_for_tests(KdfParams{8, 1, 1});
    }
    // The parameters are global to the process. Without this, a later test outside the fixture
    // would derive its keys with the small ones.
    ~VaultTest() override { set_vault_kdf_for_tests(std::nullopt); }

    fs::path data() const { return data_root_.path() / "Varlo"; }
    fs::path vault_file() const { return data() / "hasla.dat"; }
    // The key lives under the configuration folder, apart from the vault in the data folder, so
    // tests can spoil one without touching the other.
    fs::path key_dir() const { return config_root_.path() / "Varlo"; }
    fs::path key_file() const { return key_dir() / "klucz-sejfu"; }

    void write_vault(std::string_view bytes) const { test::write_file(vault_file(), bytes); }
    std::string read_vault() const { return test::read_file(vault_file()); }

    // The data-protection blob of a text, in hexadecimal.
    std::string protected_hex(std::string_view text) const {
        // Lets a test build a file whose outer layer opens, so that the faults behind it (the
        // list, the salt, the payload) can be reached. The result fits only the key now in the
        // test's configuration folder.
        auto blob = vault_dpapi({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                DpapiDirection::protect);
        // ASSERT macros return without a value and cannot stand in a function that returns one, so
        // the failure is recorded and an empty text handed back.
        if (!blob) ADD_FAILURE() << blob.error().message();
        return blob ? hex_lower(blob->span()) : std::string();
    }

    // Opens the vault for tests that expect success. A failed open is recorded and then yields an
    // empty Vault, so it cannot pass unnoticed where an empty vault is expected.
    Vault reopen(const SecretBuffer* master = nullptr) const {
        auto v = open_vault(master);
        if (!v) ADD_FAILURE() << v.error().message();
        return v ? std::move(*v) : Vault{};
    }

    // The order of these members matters. They are built from the top, so the folders exist before
    // their paths go into the environment, and destroyed from the bottom, so the variables are
    // restored before the folder objects go.
    test::TempDir data_root_;
    test::TempDir config_root_;
    ScopedEnv appdata_;
    ScopedEnv config_;
};

// regex_match must cover the whole file, so these patterns also fix the order of the keys, the
// lack of white space and the lower-case digits that a save writes.
const std::regex PLAIN_FILE(R"re(VRLVAULT\{"master_salt":null,"blob":"[0-9a-f]+"\})re");
// Group 1 is the salt, 32 digits for 16 bytes, and group 2 the blob. The raw string needs its own
// delimiter because the pattern itself contains a bracket followed by a quote.
const std::regex MASTER_FILE(
    R"re(VRLVAULT\{"master_salt":"([0-9a-f]{32})","blob":"([0-9a-f]+)"\})re");

TEST_F(VaultTest, EntriesInVaultOrder) {
    // Labels sort by their lower-case form, and those equal in it stay in the order they were put.
    // The comparison goes by character code and not by the Polish alphabet, so "łódź" comes after
    // "zeta". In the last row the third put takes the old "abc" out and adds the new one behind
    // "ABC".
    const struct {
        std::vector<std::string> puts;
        std::vector<std::string> order;
    } cases[] = {
        {{"abc", "ABC"}, {"abc", "ABC"}},
        {{"ABC", "abc"}, {"ABC", "abc"}},
        {{"łódź", "zeta"}, {"zeta", "łódź"}},
        {{"Ab", "a"}, {"a", "Ab"}},
        {{"abc", "ABC", "zeta", "łódź", "Ab", "a"}, {"a", "Ab", "abc", "ABC", "zeta", "łódź"}},
        // Full case mapping: İ becomes i and a combining dot, so it follows i.
        {{"İ", "i"}, {"i", "İ"}},
        // Final sigma: ΟΔΟΣ lowers to οδος (ς), which sorts before οδοσ (σ).
        {{"οδοσ", "ΟΔΟΣ"}, {"ΟΔΟΣ", "οδοσ"}},
        // A replaced password: one entry, after those equal to it but for case.
        {{"abc", "ABC", "abc"}, {"ABC", "abc"}},
    };
    for (const auto& c : cases) {
        Vault v;
        for (std::size_t i = 0; i < c.puts.size(); ++i)
            vault_put(v, c.puts[i], "pw" + std::to_string(i));
        EXPECT_EQ(labels_of(v), c.order) << ::testing::PrintToString(c.puts);
    }

    Vault v;
    vault_put(v, "abc", "stare");
    vault_put(v, "abc", "nowe");
    ASSERT_EQ(v.entries.size(), 1u);
    EXPECT_EQ(v.entries[0].password.view(), "nowe");
}

TEST_F(VaultTest, GetCopiesAndEmptyPasswords) {
    Vault v;
    vault_put(v, "abc", "tajne");
    vault_put(v, "pusty", "");
    // Lookup is exact: neither another case nor a prefix finds the entry, although sorting ignores
    // case.
    EXPECT_FALSE(vault_get(v.entries, "ABC").has_value());
    EXPECT_FALSE(vault_get(v.entries, "ab").has_value());
    auto got = vault_get(v.entries, "abc");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->view(), "tajne");
    // The caller gets a buffer of its own, so it stays valid when the vault changes.
    EXPECT_NE(got->data(), v.entries[0].password.data());
    // An empty password is a stored value and not a missing one, so the optional must be filled.
    // The round trip below checks that the file keeps this difference too.
    auto empty = vault_get(v.entries, "pusty");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(empty->locked());

    ASSERT_TRUE(save_vault(v).ok());
    Vault back = reopen();
    EXPECT_EQ(contents_of(back), contents_of(v));
}

TEST_F(VaultTest, RoundTripWithoutMasterPassword) {
    // No file yet: an empty vault, and nothing is created by looking.
    Vault v = reopen();
    EXPECT_TRUE(v.entries.empty());
    EXPECT_FALSE(v.master.has_value());
    EXPECT_FALSE(vault_has_master_password());
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_FALSE(fs::exists(key_dir()));

    // The passwords hold a quote, a backslash, a line break and a control character, which must
    // all be escaped in the JSON list and come back unchanged.
    for (const char* label : {"abc", "ABC", "zeta", "łódź", "Ab", "a"})
        vault_put(v, label, std::string("hasło ") + label + " \"\\\n\x01");
    vault_put(v, "zeta", "zastąpione");
    ASSERT_TRUE(save_vault(v).ok());

    const std::string file = read_vault();
    EXPECT_TRUE(std::regex_match(file, PLAIN_FILE)) << file;
    // No temporary file may stay behind after a successful save.
    EXPECT_FALSE(fs::exists(data() / "hasla.tmp"));
    EXPECT_FALSE(vault_has_master_password());

    Vault back = reopen();
    EXPECT_EQ(labels_of(back), (std::vector<std::string>{"a", "Ab", "abc", "ABC", "zeta", "łódź"}));
    EXPECT_EQ(contents_of(back), contents_of(v));
    EXPECT_EQ(stored(back, "zeta"), "zastąpione");

    // An empty vault saves as the protected "[]".
    ASSERT_TRUE(save_vault(Vault{}).ok());
    EXPECT_TRUE(std::regex_match(read_vault(), PLAIN_FILE));
    EXPECT_TRUE(reopen().entries.empty());
}

TEST_F(VaultTest, RoundTripWithMasterPassword) {
    Vault v;
    vault_put(v, "sprawa", "hasło sprawy");
    ASSERT_TRUE(vault_set_master(v, secret("główne")).ok());
    ASSERT_TRUE(save_vault(v).ok());
    std::smatch first;
    const std::string file1 = read_vault();
    ASSERT_TRUE(std::regex_match(file1, first, MASTER_FILE)) << file1;
    // The salt is stored in the open beside the blob, since opening needs it before anything can
    // be decrypted.
    EXPECT_EQ(first[1].str(), hex_lower(v.master->salt));
    EXPECT_TRUE(vault_has_master_password());

    ASSERT_TRUE(save_vault(v).ok());
    std::smatch second;
    const std::string file2 = read_vault();
    ASSERT_TRUE(std::regex_match(file2, second, MASTER_FILE));
    EXPECT_EQ(second[1].str(), first[1].str());  // the salt is never made anew by a save
    EXPECT_NE(second[2].str(), first[2].str());  // a fresh nonce each time

    // The opened vault carries the master password and the salt along, so a later save can encrypt
    // again without asking.
    const SecretBuffer right = secret("główne");
    Vault back = reopen(&right);
    EXPECT_EQ(contents_of(back), contents_of(v));
    ASSERT_TRUE(back.master.has_value());
    EXPECT_EQ(back.master->password.view(), "główne");
    EXPECT_EQ(back.master->salt, v.master->salt);

    // Differs from the right password only in the case of its first letter. A wrong password and a
    // missing one are separate errors, which lets a caller tell whether to ask for the first time
    // or again.
    const SecretBuffer wrong = secret("Główne");
    auto w = open_vault(&wrong);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind(), ErrorKind::wrong_password);
    auto none = open_vault(nullptr);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind(), ErrorKind::password_required);

    // Even an empty list asks for the master password.
    Vault empty;
    ASSERT_TRUE(vault_set_master(empty, secret("x")).ok());
    ASSERT_TRUE(save_vault(empty).ok());
    auto required = open_vault(nullptr);
    ASSERT_FALSE(required.ok());
    EXPECT_EQ(required.error().kind(), ErrorKind::password_required);

    // Removing the master password writes null and no inner layer.
    vault_clear_master(back);
    ASSERT_TRUE(save_vault(back).ok());
    EXPECT_TRUE(std::regex_match(read_vault(), PLAIN_FILE));
    EXPECT_EQ(contents_of(reopen()), contents_of(v));
}

TEST_F(VaultTest, FailedSaveKeepsThePreviousFile) {
    Vault v;
    vault_put(v, "a", "b");
    ASSERT_TRUE(save_vault(v).ok());
    const std::string before = read_vault();
    // Set before the failure is switched on, so that the save alone meets it.
    ASSERT_TRUE(vault_set_master(v, secret("główne")).ok());

    set_random_failure_for_tests(5);
    auto no_random = save_vault(v);
    // Switched off before the first assertion: a failing ASSERT leaves the test at once, and later
    // tests would run with a broken generator.
    set_random_failure_for_tests(std::nullopt);
    ASSERT_FALSE(no_random.ok());
    EXPECT_EQ(no_random.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(no_random.error().message(), "Systemowy generator losowy zwrocil blad 0x00000005.");
    EXPECT_EQ(read_vault(), before);

    // One byte short of the 32 a key has. Saving must refuse it and not put a new key in its
    // place, which would make the existing vault unreadable.
    test::write_file(key_file(), std::string(31, 'k'));
    auto no_key = save_vault(v);
    ASSERT_FALSE(no_key.ok());
    EXPECT_EQ(no_key.error().kind(), ErrorKind::invalid_input);
    EXPECT_TRUE(no_key.error().message().starts_with("Klucz sejfu: ")) << no_key.error().message();
    EXPECT_EQ(read_vault(), before);
}

TEST_F(VaultTest, MasterPasswordAtTheDefaultParameters) {
    set_vault_kdf_for_tests(std::nullopt);
    Vault v;
    vault_put(v, "a", "b");
    ASSERT_TRUE(vault_set_master(v, secret("główne")).ok());
    ASSERT_TRUE(save_vault(v).ok());
    const SecretBuffer master = secret("główne");
    EXPECT_EQ(contents_of(reopen(&master)), contents_of(v));
    // The file records the salt but not the parameters, so the right password under other
    // parameters derives another key and is reported as wrong. Changing the defaults would
    // therefore shut existing vaults that have a master password.
    set_vault_kdf_for_tests(KdfParams{8, 1, 1});
    auto small = open_vault(&master);
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error().kind(), ErrorKind::wrong_password);
}

TEST_F(VaultTest, MasterPasswordForAVaultWithoutOneIsIgnored) {
    Vault v;
    vault_put(v, "a", "b");
    ASSERT_TRUE(save_vault(v).ok());
    const SecretBuffer master = secret("niepotrzebne");
    Vault back = reopen(&master);
    // The unneeded password must not be kept in the opened vault, or the next save would silently
    // add a master password.
    EXPECT_FALSE(back.master.has_value());
    EXPECT_EQ(contents_of(back), contents_of(v));
    ASSERT_TRUE(save_vault(back).ok());
    EXPECT_TRUE(std::regex_match(read_vault(), PLAIN_FILE));
}

TEST_F(VaultTest, FileFailureTable) {
    const std::string salt32(32, '7');
    const std::string salt30(30, '7');
    const std::string empty_list = protected_hex("[]");
    std::string upper = protected_hex(R"([{"label":"x","password":"y"}])");
    // The cast to unsigned char is required by toupper, whose argument must not be a negative
    // character.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The salt goes in as raw JSON, so a caller passes null or a text already wrapped by quoted.
    const auto body = [](std::string salt, const std::string& blob) {
        return R"({"master_salt":)" + salt + R"(,"blob":")" + blob + R"("})";
    };
    const auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
    const std::string not_a_vault(VAULT_NOT_A_VAULT);
    const std::string bad_hex(VAULT_BAD_HEX);
    const std::string bad_salt(VAULT_BAD_SALT);
    // The end of the message for a failed unprotect. What stands between "Klucz sejfu: " and this
    // tail varies with the cause, so only the two ends are compared.
    const std::string dpapi_tail = " - sejf haseł pochodzi z innego konta albo komputera?";

    // Columns count from the first byte after the magic: in {"master_salt":null} the closing brace
    // is byte 20, where the missing blob is noticed. The salt's length is checked only once a
    // master password is given, so the 30-digit salt without one still asks for the password. A
    // payload of 11 bytes cannot hold the nonce and is corrupted, while 20 bytes hold it but not
    // the tag as well and count as a wrong password.
    const struct {
        const char* name;
        std::string file;               // the bytes of "hasla.dat"
        bool master = false;            // whether a master password is given
        std::optional<ErrorKind> kind;  // none: opens
        std::string detail;             // the error's detail, or for DPAPI its prefix
        // Goes by master_salt alone: it is true for the row with another magic and for a salt of
        // the wrong length.
        bool has_master = false;        // vault_has_master_password
        std::vector<std::string> labels = {};
    } cases[] = {
        {"only the magic", "VRLVAULT", false, ErrorKind::corrupted,
         "EOF while parsing a value at line 1 column 0"},
        {"shorter than the magic", "VRLVAU", false, ErrorKind::corrupted, not_a_vault},
        {"another magic, a valid body", "XRLVAULT" + body(quoted(salt32), empty_list), false,
         ErrorKind::corrupted, not_a_vault, true},
        {"FileFormat: blob missing", R"(VRLVAULT{"master_salt":null})", false, ErrorKind::corrupted,
         "missing field `blob` at line 1 column 20"},
        {"FileFormat: a key twice", R"(VRLVAULT{"blob":"","blob":""})", false, ErrorKind::corrupted,
         "duplicate field `blob` at line 1 column 17"},
        {"FileFormat: trailing text", "VRLVAULT" + body("null", empty_list) + "x", false,
         ErrorKind::corrupted,
         "trailing characters at line 1 column " +
             std::to_string(body("null", empty_list).size() + 1)},
        {"unknown keys, white space, no master_salt",
         "VRLVAULT \n{\"x\":{\"blob\":[1]},\"blob\":\"" + empty_list + "\"}\t", false, std::nullopt,
         ""},
        {"the record as an array", "VRLVAULT[null,\"" + empty_list + "\"]", false, std::nullopt,
         ""},
        {"odd blob", "VRLVAULT" + body("null", "abc"), false, ErrorKind::corrupted, bad_hex},
        {"blob with g", "VRLVAULT" + body("null", "0g"), false, ErrorKind::corrupted, bad_hex},
        {"blob with a Polish letter", "VRLVAULT" + body("null", "ł"), false, ErrorKind::corrupted,
         bad_hex},
        {"upper-case digits are read",
         "VRLVAULT" + body("null", upper),
         false,
         std::nullopt,
         "",
         false,
         {"x"}},
        {"not protected for this user", "VRLVAULT" + body("null", std::string(64, 'a')), false,
         ErrorKind::invalid_input, "Klucz sejfu: "},
        {"30-digit salt with a master password", "VRLVAULT" + body(quoted(salt30), empty_list),
         true, ErrorKind::corrupted, bad_salt, true},
        {"30-digit salt without one", "VRLVAULT" + body(quoted(salt30), empty_list), false,
         ErrorKind::password_required, "", true},
        {"salt not hexadecimal", "VRLVAULT" + body(quoted(std::string(31, '7') + "x"), empty_list),
         true, ErrorKind::corrupted, bad_hex, true},
        {"payload under 12 bytes",
         "VRLVAULT" + body(quoted(salt32), protected_hex(std::string(11, 'p'))), true,
         ErrorKind::corrupted, std::string(VAULT_SHORT_PAYLOAD), true},
        {"payload shorter than nonce and tag",
         "VRLVAULT" + body(quoted(salt32), protected_hex(std::string(20, 'p'))), true,
         ErrorKind::wrong_password, "", true},
        {"list not JSON", "VRLVAULT" + body("null", protected_hex("[{")), false,
         ErrorKind::corrupted, "EOF while parsing a value at line 1 column 2"},
        {"list record without password",
         "VRLVAULT" + body("null", protected_hex(R"([{"label":"a"}])")), false,
         ErrorKind::corrupted, "missing field `password` at line 1 column 14"},
        {"list records as arrays, unknown keys skipped",
         "VRLVAULT" +
             body("null", protected_hex(R"([["b","1"],{"x":[1],"password":"2","label":"a"}])")),
         false,
         std::nullopt,
         "",
         false,
         {"b", "a"}},
    };
    const SecretBuffer master = secret("główne");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_vault(c.file);
        auto v = open_vault(c.master ? &master : nullptr);
        // Asked for every row, also where opening fails, since it reads the file by itself and has
        // to cope with the same damage.
        EXPECT_EQ(vault_has_master_password(), c.has_master);
        EXPECT_EQ(read_vault(), c.file);  // nothing written
        // Rows without a kind must open; the checks of the error further down do not apply to
        // them.
        if (!c.kind) {
            ASSERT_TRUE(v.ok()) << v.error().message();
            EXPECT_EQ(labels_of(*v), c.labels);
            continue;
        }
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error().kind(), *c.kind) << v.error().message();
        if (*c.kind == ErrorKind::invalid_input) {
            EXPECT_TRUE(v.error().message().starts_with(c.detail)) << v.error().message();
            EXPECT_TRUE(v.error().message().ends_with(dpapi_tail)) << v.error().message();
        } else {
            EXPECT_EQ(v.error().detail_text(), c.detail);
        }
    }
}

TEST_F(VaultTest, WhatIsNotAFile) {
    // A folder in its place: an empty vault, and saving fails with io.
    fs::create_directories(vault_file());
    Vault v = reopen();
    EXPECT_TRUE(v.entries.empty());
    EXPECT_FALSE(vault_has_master_password());
    // This vault outlives the failed save below and is written successfully once the folder and
    // the FIFO are gone.
    vault_put(v, "a", "b");
    auto saved = save_vault(v);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind(), ErrorKind::io);
    EXPECT_TRUE(fs::is_directory(vault_file()));
    fs::remove_all(vault_file());

    // A FIFO is not read (it would block): an empty vault.
    fs::create_directories(data());
    // Opening a FIFO for reading waits for a writer, and none exists here, so the kind of the file
    // has to be known before it is read.
    ASSERT_EQ(::mkfifo(vault_file().c_str(), 0600), 0);
    EXPECT_TRUE(reopen().entries.empty());
    fs::remove(vault_file());

    // A link to a vault is followed.
    ASSERT_TRUE(save_vault(v).ok());
    fs::rename(vault_file(), data() / "inny.dat");
    // The target is relative and is resolved from the folder of the link, where the renamed vault
    // lies.
    fs::create_symlink("inny.dat", vault_file());
    EXPECT_EQ(labels_of(reopen()), std::vector<std::string>{"a"});
}

TEST_F(VaultTest, UnreadableVaultIsNeverTreatedAsEmpty) {
    // A link to itself cannot be examined: io, not an empty vault that the
    // next save would write over every stored password.
    fs::create_directories(data());
    fs::create_symlink("hasla.dat", vault_file());
    auto v = open_vault(nullptr);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind(), ErrorKind::io);
    // This call has only true and false to give, so a vault that cannot be examined looks like one
    // without a master password. The error itself comes from open_vault.
    EXPECT_FALSE(vault_has_master_password());
    EXPECT_TRUE(fs::is_symlink(vault_file()));
    EXPECT_EQ(fs::read_symlink(vault_file()), "hasla.dat");
    fs::remove(vault_file());

    // A file in place of the data folder: io as well.
    fs::remove_all(data());
    // A missing data folder means an empty vault, but here the path exists and leads through a
    // plain file, which must be told apart from "no vault yet".
    test::write_file(data(), "plik");
    auto under_file = open_vault(nullptr);
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error().kind(), ErrorKind::io);
    fs::remove(data());

    // Above 64 MiB: corrupted before anything is read (the file is sparse).
    test::write_file(vault_file(), "VRLVAULT{}");
    // One byte above the limit. The magic is valid, so the size alone is the reason for refusal.
    fs::resize_file(vault_file(), VAULT_MAX_FILE + 1);
    auto big = open_vault(nullptr);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().kind(), ErrorKind::corrupted);
    EXPECT_FALSE(vault_has_master_password());
    EXPECT_EQ(fs::file_size(vault_file()), VAULT_MAX_FILE + 1);
}

TEST_F(VaultTest, FileOrderKeptUntilNextPut) {
    // Neither sorted nor free of duplicates, as vault_put would have left it. Opening must take
    // the list as it stands.
    const std::string list = R"([{"label":"zeta","password":"1"},{"label":"x","password":"2"},)"
                             R"({"label":"abc","password":"3"},{"label":"x","password":"4"}])";
    write_vault("VRLVAULT" + std::string(R"({"master_salt":null,"blob":")") + protected_hex(list) +
                "\"}");
    Vault v = reopen();
    EXPECT_EQ(labels_of(v), (std::vector<std::string>{"zeta", "x", "abc", "x"}));
    EXPECT_EQ(stored(v, "x"), "2");  // the first of two

    vault_remove(v, "x");  // both go, the others keep their order
    EXPECT_EQ(labels_of(v), (std::vector<std::string>{"zeta", "abc"}));
    // Removing an unknown label changes nothing and does not sort.
    vault_remove(v, "brak");
    EXPECT_EQ(labels_of(v), (std::vector<std::string>{"zeta", "abc"}));

    // A put sorts the whole list and does not just find a place for the new entry: "zeta", "abc"
    // becomes "abc", "m", "zeta".
    vault_put(v, "m", "5");
    EXPECT_EQ(labels_of(v), (std::vector<std::string>{"abc", "m", "zeta"}));
}

// Every file under a folder, read whole.
std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(test::read_file(e.path()));
    return out;
}

TEST_F(VaultTest, ProtectionKeyOfThisPlatform) {
    const std::string password = "Bardzo-Tajne-Hasło-1234567890";
    Vault v;
    vault_put(v, "sprawa", password);
    vault_put(v, "druga", password + "-2");
    EXPECT_FALSE(fs::exists(key_file()));
    ASSERT_TRUE(save_vault(v).ok());

    // Neither a password nor a label may be readable in any file of the data folder.
    for (const std::string& content : files_under(data_root_.path())) {
        EXPECT_EQ(content.find(password), std::string::npos);
        EXPECT_EQ(content.find("sprawa"), std::string::npos);
    }
    // lstat does not follow links, so this proves that the key itself is a regular file.
    struct stat st {};
    ASSERT_EQ(::lstat(key_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the special bits as well, so the mode must be exactly 0600 with nothing
    // added.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(key_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string key = test::read_file(key_file());
    const std::string vault = read_vault();

    const struct {
        const char* name;
        // Damages the key of a good state. Each case relies on the steps at the end of the loop
        // having put that state back.
        std::function<void()> spoil;
    } cases[] = {
        {"deleted", [&] { fs::remove(key_file()); }},
        {"another key", [&] { test::write_file(key_file(), std::string(32, 'k')); }},
        {"readable by others", [&] { fs::permissions(key_file(), fs::perms(0644)); }},
        {"a link to a good key",
         [&] {
             // The copy has the right bytes and the right mode, so being reached through a link is
             // the only reason left to refuse it.
             test::write_file(key_dir() / "kopia", key);
             fs::permissions(key_dir() / "kopia", fs::perms(0600));
             fs::remove(key_file());
             fs::create_symlink("kopia", key_file());
         }},
        {"31 bytes", [&] { test::write_file(key_file(), key.substr(0, 31)); }},
        {"33 bytes", [&] { test::write_file(key_file(), key + "x"); }},
        {"a folder",
         [&] {
             fs::remove(key_file());
             fs::create_directory(key_file());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        auto opened = open_vault(nullptr);
        ASSERT_FALSE(opened.ok());
        // Whatever is wrong with the key, the caller sees the same kind of error and the same ends
        // of the message, and the vault file stays as it was.
        EXPECT_EQ(opened.error().kind(), ErrorKind::invalid_input);
        const std::string msg = opened.error().message();
        EXPECT_TRUE(msg.starts_with("Klucz sejfu: ")) << msg;
        EXPECT_TRUE(msg.ends_with(" - sejf haseł pochodzi z innego konta albo komputera?")) << msg;
        EXPECT_EQ(read_vault(), vault);
        if (std::string_view(c.name) == "deleted") {
            EXPECT_FALSE(fs::exists(key_file()));  // unprotecting never makes a key
        }
        // Put the good key back for the next case.
        fs::remove_all(key_file());
        // Only the link case makes this file; for the others remove finds nothing and returns
        // false without an error.
        fs::remove(key_dir() / "kopia");
        test::write_file(key_file(), key);
        // A key readable by others is refused, as one of the cases shows, so the mode has to be
        // set again after the file is written.
        fs::permissions(key_file(), fs::perms(0600));
        // Proves that the good state is back, so the next case can fail only through its own
        // damage.
        EXPECT_EQ(contents_of(reopen()), contents_of(v));
    }
}

TEST_F(VaultTest, TwoFirstSavesAtOnceMakeOneKey) {
    // Two processes protect for the first time at the same moment, each into
    // a data folder of its own; both vaults must open with the one key left.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Without a key both children are first again. The race may go either way in one round,
        // hence the repeats.
        fs::remove_all(key_dir());
        // The pipe serves as a starting gate: both children wait in read until the parent closes
        // the write end, and then run at nearly the same moment.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            children[i] = ::fork();
            ASSERT_GE(children[i], 0);
            // The child must close its copy of the write end, since read sees the end of the pipe
            // only when no writer is left. It leaves through _exit, so the destructors of the
            // fixture, with the folders they hold, do not run in the child.
            if (children[i] == 0) {
                ::close(gate[1]);
                char c;
                (void)::read(gate[0], &c, 1);  // returns when the parent closes its end
                ::setenv("APPDATA", (data_root_.path() / std::to_string(i)).c_str(), 1);
                Vault v;
                vault_put(v, "proces", std::to_string(i));
                ::_exit(save_vault(v).ok() ? 0 : 1);
            }
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (pid_t child : children) {
            int status = 0;
            // Waiting for both children comes before the folder is counted, or a temporary file
            // still in use could be seen.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::size_t names = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(key_dir())) ++names;
        EXPECT_EQ(names, 1u);  // the key, and no temporary file left
        for (int i = 0; i < 2; ++i) {
            // Replaces the fixture's APPDATA until the end of the pass. The configuration folder
            // stays the same, so both vaults are opened with the one key that won.
            ScopedEnv dir("APPDATA", (data_root_.path() / std::to_string(i)).string());
            EXPECT_EQ(stored(reopen(), "proces"), std::to_string(i));
        }
    }
}

}  // namespace
}  // namespace varlo
