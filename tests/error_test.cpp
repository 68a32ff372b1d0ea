/*
 * Compares the exact text each error kind renders, the kind names by code, and how Result and
 * Status carry a value or an error. An error comes from a factory function or from with_text, and
 * message() puts its detail into the wording of its kind. Callers test a Result as a boolean
 * before they read the value or the error.
 */
#include "core/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace varlo {
namespace {

// make is a plain function pointer. The lambdas in the table capture nothing and so convert to it,
// and each error is built when the loop reaches its case.
struct MessageCase {
    CoreError (*make)();
    ErrorKind kind;
    const char* text;
};

TEST(CoreErrorTest, RendersEveryKindExactly) {
    const MessageCase cases[] = {
        {[] { return CoreError::io_condition("koniec danych"); }, ErrorKind::io,
         "Błąd odczytu/zapisu: koniec danych"},
        {[] { return CoreError::io_errno(ENOENT); }, ErrorKind::io,
         "Błąd odczytu/zapisu: No such file or directory (os error 2)"},
        {[] { return CoreError::not_varlo(); }, ErrorKind::not_varlo, "To nie jest archiwum Varlo."},
        {[] { return CoreError::unsupported_version(3); }, ErrorKind::unsupported_version,
         "Archiwum ma wersję formatu 3, nowszą niż obsługiwana. Zaktualizuj Varlo."},
        {[] { return CoreError::unsupported_version(65535); }, ErrorKind::unsupported_version,
         "Archiwum ma wersję formatu 65535, nowszą niż obsługiwana. Zaktualizuj Varlo."},
        {[] { return CoreError::password_required(); }, ErrorKind::password_required,
         "Archiwum jest zaszyfrowane. Podaj hasło."},
        {[] { return CoreError::wrong_password(); }, ErrorKind::wrong_password,
         "Nieprawidłowe hasło."},
        {[] { return CoreError::corrupted("naglowek jest uciety"); }, ErrorKind::corrupted,
         "Archiwum jest uszkodzone: naglowek jest uciety"},
        {[] { return CoreError::tampered("ramka 3"); }, ErrorKind::tampered,
         "Naruszona integralność archiwum: ramka 3"},
        {[] { return CoreError::unsafe_path("../x"); }, ErrorKind::unsafe_path,
         "Niebezpieczna ścieżka w archiwum: ../x"},
        {[] { return CoreError::cancelled(); }, ErrorKind::cancelled, "Przerwano."},
        {[] { return CoreError::invalid_input("Haslo nie moze byc puste."); },
         ErrorKind::invalid_input, "Haslo nie moze byc puste."},
        {[] { return CoreError::invalid_input(""); }, ErrorKind::invalid_input, ""},
        {[] { return CoreError::limit("zbyt wiele plikow"); }, ErrorKind::limit,
         "Przerwano ze względów bezpieczeństwa: zbyt wiele plikow"},
        {[] { return CoreError::unsupported("tworzenie archiwów GZIP"); }, ErrorKind::unsupported,
         "Nieobsługiwane: tworzenie archiwów GZIP"},
        {[] { return CoreError::factor_required("plik klucza"); }, ErrorKind::factor_required,
         "Archiwum wymaga drugiego składnika: plik klucza"},
    };
    for (const auto& c : cases) {
        CoreError e = c.make();
        EXPECT_EQ(e.kind(), c.kind);
        // The text of invalid_input is shown without a prefix, so an empty text gives an empty
        // message.
        EXPECT_EQ(e.message(), c.text);
    }
}

TEST(CoreErrorTest, KindCodesAndNames) {
    const char* names[] = {"io",        "not_varlo", "unsupported_version", "password_required",
                           "wrong_password", "corrupted", "tampered", "unsafe_path", "cancelled",
                           "invalid_input", "limit", "unsupported", "factor_required"};
    // names is indexed by the kind's code and has 13 entries, so a new kind needs its name added
    // at the same position, or the loop runs past the array.
    for (int i = 0; i < ERROR_KIND_COUNT; ++i)
        EXPECT_EQ(error_kind_name(static_cast<ErrorKind>(i)), names[i]) << i;
}

TEST(CoreErrorTest, WithTextBuildsTheKindAndCloneKeepsDetail) {
    CoreError e = CoreError::with_text(ErrorKind::tampered, "x");
    CoreError c = e.clone();
    EXPECT_EQ(c.kind(), ErrorKind::tampered);
    EXPECT_EQ(c.detail_text(), "x");
    // A cancellation has a fixed message, so the text passed in does not appear.
    EXPECT_EQ(CoreError::with_text(ErrorKind::cancelled, "ignored").message(), "Przerwano.");
}

// Both returns convert implicitly to Result: an odd number becomes the error, an even one its
// half.
Result<int> half(int v) {
    if (v % 2) return CoreError::invalid_input("nieparzyste");
    return v / 2;
}

// VARLO_TRY declares the variable from a success or returns the error at once. 8 goes through 4 to
// 2; 6 gives 3, and the second call fails.
Result<int> quarter(int v) {
    VARLO_TRY(int h, half(v));
    VARLO_TRY(int q, half(h));
    return q;
}

TEST(ResultTest, PropagatesValuesAndErrors) {
    auto ok = quarter(8);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 2);
    auto bad = quarter(6);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "nieparzyste");
    // A Status built from an error is false, while a default one means success.
    Status s = CoreError::cancelled();
    EXPECT_FALSE(s);
    EXPECT_TRUE(Status{});
}

}  // namespace
}  // namespace varlo
