// Secret buffers, the credentials record and the system random generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/base/error.h"

namespace varlo {

class FidoBackend;

// Bytes of a password, key or factor output in locked memory, zeroed before
// release. One owner; copies only through from_slice. Secrets live on pages
// of their own that several secrets share; a page stays locked while any
// secret on it holds it.
class SecretBuffer {
public:
    SecretBuffer() = default;
    static SecretBuffer zeroed(std::size_t len);
    static SecretBuffer from_slice(std::span<const std::uint8_t> bytes);
    static SecretBuffer from_slice(std::string_view bytes) {
        return from_slice({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    }

    SecretBuffer(SecretBuffer&& o) noexcept
        : ptr_(o.ptr_), len_(o.len_), locked_(o.locked_), held_(o.held_) {
        o.ptr_ = nullptr;
        o.len_ = 0;
        o.locked_ = false;
        o.held_ = false;
    }
    SecretBuffer& operator=(SecretBuffer&& o) noexcept;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { release(); }

    // Zeroes the bytes and lets go of their pages' lock (a page is unlocked
    // when no other secret on it holds it); the storage stays owned.
    void wipe();
    // Zeroes, unlocks and frees; the buffer is empty afterwards.
    void release();

    std::uint8_t* data() { return ptr_; }
    const std::uint8_t* data() const { return ptr_; }
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    bool locked() const { return locked_; }
    std::span<std::uint8_t> span() { return {ptr_, len_}; }
    std::span<const std::uint8_t> span() const { return {ptr_, len_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(ptr_), len_}; }

private:
    std::uint8_t* ptr_ = nullptr;
    std::size_t len_ = 0;
    bool locked_ = false;  // every page of it is locked
    bool held_ = false;    // it counts among the holders of its pages' lock
};

// What opening an encrypted archive may need.
struct Credentials {
    std::optional<std::filesystem::path> key_file;
    // Parent window of the FIDO2 prompt; 0 = the foreground window.
    std::uintptr_t window = 0;
    bool fido = false;
    std::optional<SecretBuffer> password;
    // Asked when the archive's header holds a FIDO2 credential (whether or not
    // `fido` is set); the front end provides it, nothing picks one by itself.
    std::shared_ptr<FidoBackend> fido_backend;
};

// The random generator's failure text, "Systemowy generator losowy zwrocil blad 0x{:08X}.".
CoreError random_error(std::uint32_t status);

// Fills the buffer from the system generator; any length.
Status fill_random(std::span<std::uint8_t> buf);

}  // namespace varlo
