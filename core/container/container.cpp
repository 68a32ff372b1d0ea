/*
 * Encodes, decodes and checks the archive header, its extension area and the trailer. Header::read
 * takes the 84 fixed bytes, then in version 2 the extension area, then the check. to_bytes()
 * rebuilds the canonical form on which plain_header_check, archive_id and the noncanonical flag
 * rest, so a layout change there reaches them all. validate() applies to a header about to be
 * written the same check_fields and parse_extensions that read() uses, which holds both sides to
 * one set of rules.
 */
#include "core/container/container.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/base/crc32c.h"
#include "core/base/digests.h"
#include "core/base/util.h"

namespace varlo {

namespace {

// Malformed bytes come out of utf8_lossy as U+FFFD, so the copy equals the input exactly when the
// input is well-formed; a real U+FFFD in the text passes.
bool valid_utf8(std::string_view s) {
    return utf8_lossy(s) == s;
}

CoreError bad_fido() {
    return CoreError::corrupted("uszkodzony opis klucza FIDO2 w naglowku");
}

// The checks of the fixed header's fields, in the reader's order.
Status check_fields(const Header& h) {
    if (h.version != 1 && h.version != 2) return CoreError::unsupported_version(h.version);
    if (h.suite > 5) return CoreError::corrupted("nieznany tryb szyfrowania");
    if (h.compression > 1) return CoreError::corrupted("nieznana metoda kompresji");
    if (h.block_size == 0 || h.block_size > MAX_BLOCK_SIZE)
        return CoreError::corrupted("niedozwolony rozmiar bloku");
    // The flag bit, the KDF parameters and a non-zero suite must all be there or all be absent.
    // With the flag set and parameters present but suite 0, the first comparison passes and the
    // second refuses.
    if (h.encrypted() != h.kdf.has_value() || h.encrypted() != (h.suite != 0))
        return CoreError::corrupted("sprzeczne flagi szyfrowania w naglowku");
    if (h.kdf) VARLO_CHECK(check_kdf_params(*h.kdf));
    return {};
}

}  // namespace

Status check_kdf_params(const KdfParams& p) {
    // Argon2 needs 8 KiB per lane, so 4 lanes require an m_cost_kib of at least 32. The upper
    // limits keep a header from asking for more than 4194304 KiB, which is 4 GiB, or for more than
    // 64 passes.
    const bool ok = p.parallelism >= 1 && p.parallelism <= 64 && p.t_cost >= 1 && p.t_cost <= 64 &&
                    p.m_cost_kib >= 8ull * p.parallelism && p.m_cost_kib <= 4194304;
    if (!ok) return CoreError::corrupted("niedozwolone parametry Argon2id w naglowku");
    return {};
}

Result<std::vector<std::uint8_t>> FidoDescriptor::to_bytes() const {
    // Both lengths are stored in 16 bits; a size above 0xFFFF would be cut by the casts below and
    // the reader would split the fields at the wrong place.
    if (credential_id.empty() || credential_id.size() > 0xFFFF || rp_id.size() > 0xFFFF ||
        !valid_utf8(rp_id))
        return CoreError::invalid_input("Opis klucza FIDO2 nie mieści się w nagłówku archiwum.");
    std::vector<std::uint8_t> out(2 + rp_id.size() + 2 + credential_id.size() + salt.size());
    std::uint8_t* p = out.data();
    put_u16(p, static_cast<std::uint16_t>(rp_id.size()));
    p = std::copy(rp_id.begin(), rp_id.end(), p + 2);
    put_u16(p, static_cast<std::uint16_t>(credential_id.size()));
    p = std::copy(credential_id.begin(), credential_id.end(), p + 2);
    std::copy(salt.begin(), salt.end(), p);
    return out;
}

Result<FidoDescriptor> FidoDescriptor::parse(std::span<const std::uint8_t> b) {
    // Every length is checked against what is left before it is used.
    std::size_t pos = 0;
    auto take = [&](std::size_t n) -> std::optional<std::span<const std::uint8_t>> {
        if (b.size() - pos < n) return std::nullopt;
        auto s = b.subspan(pos, n);
        pos += n;
        return s;
    };
    FidoDescriptor d;
    auto rp_len = take(2);
    if (!rp_len) return bad_fido();
    auto rp = take(get_u16(rp_len->data()));
    if (!rp) return bad_fido();
    auto cred_len = take(2);
    if (!cred_len) return bad_fido();
    auto cred = take(get_u16(cred_len->data()));
    if (!cred) return bad_fido();
    auto salt = take(32);
    // The salt must end the payload exactly: one byte left over is refused like one byte too few.
    // An empty credential id is refused as it is in to_bytes().
    if (!salt || pos != b.size() || cred->empty()) return bad_fido();
    d.rp_id.assign(rp->begin(), rp->end());
    if (!valid_utf8(d.rp_id)) return bad_fido();
    d.credential_id.assign(cred->begin(), cred->end());
    std::copy(salt->begin(), salt->end(), d.salt.begin());
    return d;
}

// Walks entries of a 2-byte kind, a 4-byte length and the payload until nothing is left. A
// key_file entry counts by its presence alone and its payload is not looked at; a second fido2
// entry replaces the first.
Result<HeaderExtensions> parse_extensions(const Header& header) {
    HeaderExtensions out;
    std::span<const std::uint8_t> rest(header.extensions);
    while (!rest.empty()) {
        if (rest.size() < 6) return CoreError::corrupted("uszkodzone rozszerzenia naglowka");
        const std::uint16_t kind = get_u16(rest.data());
        const std::uint32_t len = get_u32(rest.data() + 2);
        if (rest.size() - 6 < len) return CoreError::corrupted("uszkodzone rozszerzenia naglowka");
        const auto payload = rest.subspan(6, len);
        rest = rest.subspan(6 + std::size_t{len});
        switch (kind) {
            case static_cast<std::uint16_t>(ExtensionKind::key_file):
                out.key_file_required = true;
                break;
            case static_cast<std::uint16_t>(ExtensionKind::fido2): {
                VARLO_TRY(auto d, FidoDescriptor::parse(payload));
                out.fido = std::move(d);
                break;
            }
            default:
                // Written by a newer program that knows more factors.
                return CoreError::unsupported_version(header.version);
        }
    }
    return out;
}

Result<std::vector<std::uint8_t>> encode_extensions(std::span<const ExtensionEntry> entries) {
    std::size_t total = 0;
    for (const auto& e : entries) {
        // The limit includes the 6 head bytes of each entry and is tested inside the loop, so a
        // payload that passes has a length that fits the 32-bit field.
        total += 6 + e.payload.size();
        if (total > MAX_EXTENSIONS_LEN)
            return CoreError::invalid_input("Rozszerzenia nagłówka archiwum przekraczają 65536 B.");
    }
    std::vector<std::uint8_t> out;
    out.reserve(total);
    for (const auto& e : entries) {
        std::uint8_t head[6];
        put_u16(head, e.kind);
        put_u32(head + 2, static_cast<std::uint32_t>(e.payload.size()));
        out.insert(out.end(), head, head + 6);
        out.insert(out.end(), e.payload.begin(), e.payload.end());
    }
    return out;
}

std::uint64_t Header::length() const {
    const std::uint64_t fixed = HEADER_FIXED_SIZE + HEADER_CHECK_SIZE;
    // Version 1 gives 84 + 64 = 148; version 2 with a 40-byte area gives 148 + 4 + 40 = 192.
    return version >= 2 ? fixed + 4 + extensions.size() : fixed;
}

std::vector<std::uint8_t> Header::to_bytes() const {
    // Everything starts as zero: bytes 15 and 21 to 23 are never written, and bytes 20 to 35 stay
    // zero without key derivation. The check is left out, as it is computed over this result.
    std::vector<std::uint8_t> b(HEADER_FIXED_SIZE);
    std::copy(HEADER_MAGIC.begin(), HEADER_MAGIC.end(), b.begin());
    put_u16(&b[8], version);
    put_u16(&b[10], flags);
    b[12] = suite;
    b[13] = compression;
    b[14] = zstd_level;
    put_u32(&b[16], block_size);
    if (kdf) {
        b[20] = 1;
        put_u32(&b[24], kdf->m_cost_kib);
        put_u32(&b[28], kdf->t_cost);
        put_u32(&b[32], kdf->parallelism);
    }
    std::copy(argon2_salt.begin(), argon2_salt.end(), b.begin() + 36);
    std::copy(hkdf_salt.begin(), hkdf_salt.end(), b.begin() + 68);
    if (version >= 2) {
        std::uint8_t len[4];
        put_u32(len, static_cast<std::uint32_t>(extensions.size()));
        b.insert(b.end(), len, len + 4);
        b.insert(b.end(), extensions.begin(), extensions.end());
    }
    return b;
}

Result<Header> Header::read(ByteReader& reader) {
    std::array<std::uint8_t, HEADER_FIXED_SIZE> b{};
    // A read that fails is an I/O fault; only bytes that are there and wrong
    // make the file something else.
    VARLO_TRY(const std::size_t got, read_full(reader, b));
    if (got != b.size()) return CoreError::not_varlo();
    if (!std::equal(HEADER_MAGIC.begin(), HEADER_MAGIC.end(), b.begin()))
        return CoreError::not_varlo();

    Header h;
    h.version = get_u16(&b[8]);
    h.flags = get_u16(&b[10]);
    h.suite = b[12];
    h.compression = b[13];
    h.zstd_level = b[14];
    h.block_size = get_u32(&b[16]);
    // Any kdf byte but 1 means no key derivation; the parameter bytes are then ignored.
    if (b[20] == 1) h.kdf = KdfParams{get_u32(&b[24]), get_u32(&b[28]), get_u32(&b[32])};
    std::copy(b.begin() + 36, b.begin() + 68, h.argon2_salt.begin());
    std::copy(b.begin() + 68, b.end(), h.hkdf_salt.begin());
    VARLO_CHECK(check_fields(h));
    {
        // A kdf byte of 2 in an unencrypted header, for instance, is read as no key derivation and
        // passes check_fields, but the canonical form holds 0 there, so the bytes differ.
        const auto canonical = h.to_bytes();
        h.noncanonical = !std::equal(b.begin(), b.end(), canonical.begin());
    }

    auto read_exactly = [&reader](std::span<std::uint8_t> buf) -> Status {
        VARLO_TRY(const std::size_t n, read_full(reader, buf));
        if (n != buf.size()) return header_truncated_error();
        return {};
    };
    if (h.version == 2) {
        std::uint8_t len_bytes[4];
        VARLO_CHECK(read_exactly(len_bytes));
        const std::uint32_t len = get_u32(len_bytes);
        // Tested before resize(), as a damaged length could otherwise ask for almost 4 GiB.
        if (len > MAX_EXTENSIONS_LEN) return CoreError::corrupted("za duze rozszerzenia naglowka");
        h.extensions.resize(len);
        VARLO_CHECK(read_exactly(h.extensions));
    }
    VARLO_CHECK(read_exactly(h.check));

    if (!h.encrypted()) {
        // The check covers the canonical bytes; stored bytes that differ from
        // them (a changed reserved byte) fail it as well.
        const auto want = plain_header_check(h);
        if (CRYPTO_memcmp(want.data(), h.check.data(), want.size()) != 0 || h.noncanonical)
            return CoreError::corrupted("naglowek archiwum jest uszkodzony");
    }
    // The result is dropped; the call makes read() fail on a malformed area or an unknown kind.
    // For an encrypted header this happens before the check is verified, since the unlock must
    // first know which factors are needed.
    VARLO_CHECK(parse_extensions(h));
    return h;
}

Status Header::validate() const {
    // The shared checks speak of damaged archives; here the fault lies in the values to be
    // written, so their text is wrapped in an invalid_input error.
    auto refuse = [](const CoreError& e) {
        const std::string why = e.kind() == ErrorKind::unsupported_version
                                    ? fmt::format("nieobsługiwana wersja {}", e.version())
                                    : e.detail_text();
        return CoreError::invalid_input(
            fmt::format("Nie można zapisać nagłówka archiwum: {}.", why));
    };
    if (auto s = check_fields(*this); !s) return refuse(s.error());
    if ((flags & ~HEADER_ENCRYPTED) != 0)
        return refuse(CoreError::corrupted("nieznane flagi nagłówka"));
    // to_bytes() writes the area only from version 2 on, so in version 1 it would be lost
    // silently.
    if (version == 1 && !extensions.empty())
        return refuse(CoreError::corrupted("rozszerzenia wymagają wersji 2"));
    if (extensions.size() > MAX_EXTENSIONS_LEN)
        return refuse(CoreError::corrupted("za duze rozszerzenia naglowka"));
    if (auto e = parse_extensions(*this); !e) return refuse(e.error());
    return {};
}

std::array<std::uint8_t, HEADER_CHECK_SIZE> plain_header_check(const Header& header) {
    return sha512(header.to_bytes());
}

std::array<std::uint8_t, 32> archive_id(const Header& header) {
    StreamDigest d(StreamDigest::Algo::sha256);
    d.update(header.to_bytes());
    // The check is part of the id, so header.check must be filled in first.
    d.update(header.check);
    std::array<std::uint8_t, 32> out{};
    d.finish(out);
    return out;
}

CoreError header_truncated_error() {
    return CoreError::corrupted("naglowek jest uciety");
}

std::array<std::uint8_t, Trailer::SIZE> Trailer::to_bytes() const {
    std::array<std::uint8_t, SIZE> b{};
    std::copy(TRAILER_MAGIC.begin(), TRAILER_MAGIC.end(), b.begin());
    put_u64(&b[8], manifest_offset);
    put_u64(&b[16], archive_len);
    // Comes last because it covers bytes 0 to 23, the magic and both numbers. Bytes 28 to 31 stay
    // zero.
    put_u32(&b[24], crc32c(std::span(b).first(24)));
    return b;
}

Result<Trailer> Trailer::parse(std::span<const std::uint8_t, SIZE> b) {
    // The numbers are read only after magic and CRC match, and they are returned as stored,
    // without comparison to the real file size.
    if (!std::equal(TRAILER_MAGIC.begin(), TRAILER_MAGIC.end(), b.begin()) ||
        crc32c(b.first(24)) != get_u32(&b[24]))
        return CoreError::corrupted("brak lub uszkodzona stopka (plik uciety?)");
    return Trailer{get_u64(&b[8]), get_u64(&b[16])};
}

}  // namespace varlo
