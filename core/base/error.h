// The one error value of every core operation, and the result type that carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace varlo {

enum class ErrorKind : std::uint16_t {
    io = 0,
    not_varlo = 1,
    unsupported_version = 2,
    password_required = 3,
    wrong_password = 4,
    corrupted = 5,
    tampered = 6,
    unsafe_path = 7,
    cancelled = 8,
    invalid_input = 9,
    limit = 10,
    unsupported = 11,
    factor_required = 12,
};

inline constexpr int ERROR_KIND_COUNT = 13;

// Lower-case name of a kind, the form in which it is written as text.
std::string_view error_kind_name(ErrorKind kind);

// A platform I/O failure: an operating-system error code, or a condition
// without a code (code 0) described by its own short text.
struct IoError {
    int code = 0;
    std::string condition;
    std::string file;  // the file it happened on, when the site knows it
    // The archive entry whose data was being read, when it happened so.
    std::string entry;

    static IoError from_errno(int code) { return IoError{code, {}, {}, {}}; }
    static IoError from_condition(std::string text) { return IoError{0, std::move(text), {}, {}}; }
    // The platform's standard description: "{system text} (os error {n})",
    // after "{file}: " when the file is known, or "{file}, pozycja {entry}: "
    // when an entry of it was being read.
    std::string text() const;
};

class CoreError {
public:
    static CoreError io(IoError e) { return CoreError(ErrorKind::io, Detail(std::move(e))); }
    static CoreError io_errno(int code) { return io(IoError::from_errno(code)); }
    static CoreError io_condition(std::string text) {
        return io(IoError::from_condition(std::move(text)));
    }
    static CoreError not_varlo() { return CoreError(ErrorKind::not_varlo, {}); }
    static CoreError unsupported_version(std::uint16_t v) {
        return CoreError(ErrorKind::unsupported_version, Detail(v));
    }
    static CoreError password_required() { return CoreError(ErrorKind::password_required, {}); }
    static CoreError wrong_password() { return CoreError(ErrorKind::wrong_password, {}); }
    static CoreError cancelled() { return CoreError(ErrorKind::cancelled, {}); }
    static CoreError corrupted(std::string t) { return text_kind(ErrorKind::corrupted, std::move(t)); }
    static CoreError tampered(std::string t) { return text_kind(ErrorKind::tampered, std::move(t)); }
    static CoreError unsafe_path(std::string t) {
        return text_kind(ErrorKind::unsafe_path, std::move(t));
    }
    static CoreError invalid_input(std::string t) {
        return text_kind(ErrorKind::invalid_input, std::move(t));
    }
    static CoreError limit(std::string t) { return text_kind(ErrorKind::limit, std::move(t)); }
    static CoreError unsupported(std::string t) {
        return text_kind(ErrorKind::unsupported, std::move(t));
    }
    static CoreError factor_required(std::string t) {
        return text_kind(ErrorKind::factor_required, std::move(t));
    }
    // Builds any text kind; a kind without a text detail ignores the text.
    static CoreError with_text(ErrorKind kind, std::string t);

    CoreError(CoreError&&) noexcept = default;
    CoreError& operator=(CoreError&&) noexcept = default;
    // Errors are moved, never shared; an explicit copy exists for the rare
    // place that must report one error twice.
    CoreError clone() const {
        CoreError copy(kind_, detail_);
        copy.note_ = note_;
        return copy;
    }

    ErrorKind kind() const { return kind_; }
    // The detail text of a text kind, or empty.
    const std::string& detail_text() const;
    // The I/O error of kind io, or null.
    const IoError* io_error() const { return std::get_if<IoError>(&detail_); }
    // The version of kind unsupported_version, or 0.
    std::uint16_t version() const;
    // An io error that names the file (UTF-8) it happened on; any other
    // error, or one that names its file already, stays as it is.
    CoreError in_file(std::string file) &&;
    // An io error that names the archive entry whose data was being read;
    // any other error, or one that names its entry already, stays as it is.
    CoreError in_entry(std::string entry) &&;

    // The same error with a sentence that tells what the failed run left
    // behind (the files an extraction kept), shown after its own words.
    CoreError with_note(std::string note) &&;
    // That sentence, or empty.
    const std::string& note() const { return note_; }

    // The Polish sentence shown for this error, then its note; nothing is
    // translated here.
    std::string message() const;

private:
    using Detail = std::variant<std::monostate, IoError, std::uint16_t, std::string>;
    CoreError(ErrorKind kind, Detail detail) : kind_(kind), detail_(std::move(detail)) {}
    CoreError(const CoreError&) = default;
    static CoreError text_kind(ErrorKind kind, std::string t) {
        return CoreError(kind, Detail(std::in_place_type<std::string>, std::move(t)));
    }

    std::string what() const;

    ErrorKind kind_;
    Detail detail_;
    std::string note_;
};

// Either a value or a CoreError. Errors travel as values between modules.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(CoreError error) : v_(std::in_place_index<1>, std::move(error)) {}
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, CoreError> &&
                 !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    CoreError& error() & { return std::get<1>(v_); }
    const CoreError& error() const& { return std::get<1>(v_); }
    CoreError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, CoreError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(CoreError error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    CoreError& error() & { return *e_; }
    const CoreError& error() const& { return *e_; }
    CoreError&& error() && { return std::move(*e_); }

private:
    std::optional<CoreError> e_;
};

using Status = Result<void>;

// Ends the process with an internal error: for programming faults (a poisoned
// lock, a thread that cannot start, a key of the wrong length), never for data.
[[noreturn]] void internal_error(std::string_view what);

}  // namespace varlo

// Propagates the error of a Result-returning expression; otherwise yields nothing.
#define VARLO_CHECK(expr)                                          \
    do {                                                           \
        auto varlo_check_r_ = (expr);                              \
        if (!varlo_check_r_) return std::move(varlo_check_r_).error(); \
    } while (0)

#define VARLO_CONCAT_INNER_(a, b) a##b
#define VARLO_CONCAT_(a, b) VARLO_CONCAT_INNER_(a, b)
// Declares `decl` from the value of a Result-returning expression, or returns its error.
#define VARLO_TRY(decl, expr)                                                  \
    auto VARLO_CONCAT_(varlo_try_r_, __LINE__) = (expr);                       \
    if (!VARLO_CONCAT_(varlo_try_r_, __LINE__))                                \
        return std::move(VARLO_CONCAT_(varlo_try_r_, __LINE__)).error();       \
    decl = std::move(VARLO_CONCAT_(varlo_try_r_, __LINE__)).value()
