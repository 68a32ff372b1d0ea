#include "core/formats/zip/container.h"

#include <fmt/format.h>
#include <algorithm>
#include <cstring>

#include "core/base/util.h"
#include "core/container/crypto.h"
#include "core/engine/sink.h"
#include "core/platform/metadata.h"

namespace varlo::zipf {

// ---------------------------------------------------------------------------
// Names.

namespace {

// The bytes without a character that a cut left incomplete at their end: a
// lead byte among the last three, followed only by continuation bytes.
std::string_view without_cut_character(std::string_view s) {
    for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
        const auto c = static_cast<unsigned char>(s[s.size() - k]);
        if ((c & 0xC0) == 0x80) continue;
        if (c >= 0xC0) return s.substr(0, s.size() - k);
        break;
    }
    return s;
}

}  // namespace

bool backslash_host(std::uint8_t host) {
    constexpr std::uint8_t HPFS = 6, NTFS = 10, INFOZIP_NTFS = 11, VFAT = 14;
    return host == HOST_MSDOS || host == HPFS || host == NTFS || host == INFOZIP_NTFS ||
           host == VFAT;
}

std::string stored_name_text(std::string_view raw, std::uint16_t flags, bool cut) {
    if (flags & FLAG_UTF8) return utf8_lossy(raw);
    const std::string_view whole = cut ? without_cut_character(raw) : raw;
    if (is_valid_utf8(whole)) return std::string(whole);
    return cp437_to_utf8(raw);
}

// ---------------------------------------------------------------------------
// Extra fields.

namespace {

CoreError bad(std::string_view what) { return CoreError::corrupted(fmt::format("ZIP: {}", what)); }

// Calls f(id, data) for each record; false when a record runs past the end
// (the records before it were still handed over).
template <class F>
bool for_each_extra(std::span<const std::uint8_t> extra, F&& f) {
    std::size_t p = 0;
    while (extra.size() - p >= 4) {
        const std::uint16_t id = get_u16(&extra[p]);
        const std::uint16_t len = get_u16(&extra[p + 2]);
        if (len > extra.size() - p - 4) return false;
        if (!f(id, extra.subspan(p + 4, len))) return true;
        p += 4 + len;
    }
    return p == extra.size();
}

std::optional<std::span<const std::uint8_t>> find_extra(std::span<const std::uint8_t> extra,
                                                        std::uint16_t want) {
    std::optional<std::span<const std::uint8_t>> found;
    for_each_extra(extra, [&](std::uint16_t id, std::span<const std::uint8_t> data) {
        if (id != want) return true;
        found = data;
        return false;
    });
    return found;
}

// The name as text: bytes that flag bit 11 marks as UTF-8 name the entry
// themselves, whatever a Unicode path field says (unzip and 7-Zip read them
// so). Otherwise the field when it was made for these very bytes (it names
// the entry in UTF-8 whatever code page the bytes are in); else the stored
// bytes as stored_name_text reads them.
std::string name_text(const Entry& e) {
    if (e.flags & FLAG_UTF8) return stored_name_text(e.raw_name, e.flags);
    if (auto up = find_extra(e.extra, EXTRA_UNICODE_PATH); up && up->size() >= 5 && (*up)[0] == 1) {
        const auto raw = std::span(reinterpret_cast<const std::uint8_t*>(e.raw_name.data()), e.raw_name.size());
        const std::string_view text(reinterpret_cast<const char*>(up->data() + 5), up->size() - 5);
        if (get_u32(up->data() + 1) == crc32_update(0, raw) && is_valid_utf8(text))
            return std::string(text);
    }
    return stored_name_text(e.raw_name, e.flags);
}

// The name, its folders parted at "/" only, as the format says; an entry
// made where a backslash parts folders too (and no name can hold one) has
// each turned into "/", as unzip does.
void decode_name(Entry& e) {
    e.name = name_text(e);
    if (backslash_host(e.host_system())) e.name = backslashes_to_slashes(e.name);
}

// Encryption kind and the AES field. An encrypted entry whose extra field
// holds a 0x9901 record is AES (the first such record counts); any other
// encrypted entry, a malformed field included, uses the traditional cipher.
void classify(Entry& e) {
    e.real_method = e.method;
    if (!e.encrypted()) return;
    e.encryption = Encryption::zip_crypto;
    const auto aes = find_extra(e.extra, EXTRA_AES);
    if (!aes) return;
    e.encryption = Encryption::aes;
    if (aes->size() >= 7 && (*aes)[2] == 'A' && (*aes)[3] == 'E') {
        e.aes_version = get_u16(aes->data());
        e.aes_strength = (*aes)[4];
        if (e.method == static_cast<std::uint16_t>(Method::aes)) e.real_method = get_u16(aes->data() + 5);
    }
}

// Values marked 0xFFFFFFFF (0xFFFF for the disk) come from the zip64 field,
// in the order the field lists them.
Status apply_zip64(Entry& e, std::uint32_t usize32, std::uint32_t csize32, std::uint32_t offset32,
                   bool local) {
    const bool need_u = usize32 == 0xFFFFFFFF, need_c = csize32 == 0xFFFFFFFF;
    const bool need_o = !local && offset32 == 0xFFFFFFFF;
    if (!need_u && !need_c && !need_o) return {};
    auto field = find_extra(e.extra, EXTRA_ZIP64);
    if (!field) return bad("brak pola zip64 dla rozmiarów ponad 4 GiB");
    std::span<const std::uint8_t> f = *field;
    // A local header carries both sizes whenever it carries one.
    if (local && f.size() >= 16) {
        e.uncompressed_size = get_u64(f.data());
        e.compressed_size = get_u64(f.data() + 8);
        return {};
    }
    auto take = [&](std::uint64_t& v) -> bool {
        if (f.size() < 8) return false;
        v = get_u64(f.data());
        f = f.subspan(8);
        return true;
    };
    if ((need_u && !take(e.uncompressed_size)) || (need_c && !take(e.compressed_size)) ||
        (need_o && !take(e.local_offset)))
        return bad("pole zip64 za krótkie");
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Exact times.

namespace {

// The extended-timestamp field's flag for a modification time.
constexpr std::uint8_t EXTENDED_MTIME = 0x01;
// The NTFS field's attribute that holds the three times.
constexpr std::uint16_t NTFS_TIMES = 0x0001;
// The DOS date of 2038-01-01: from then on a time past 31 bits is no
// negative one.
constexpr std::uint16_t DOS_DATE_2038 = (2038 - 1980) << 9 | 1 << 5 | 1;

std::optional<std::uint64_t> ntfs_modified(std::span<const std::uint8_t> field) {
    // Four reserved bytes, then attributes of a 16-bit tag and length.
    if (field.size() < 4) return std::nullopt;
    std::optional<std::uint64_t> found;
    for_each_extra(field.subspan(4), [&](std::uint16_t tag, std::span<const std::uint8_t> data) {
        if (tag != NTFS_TIMES) return true;
        if (data.size() >= 8 && get_u64(data.data()) != 0) found = get_u64(data.data());
        return false;
    });
    return found;
}

// A Unix time as the Info-ZIP fields store it: a 32-bit time_t. Past 2038
// it reads without sign, and only the DOS date tells that from a time
// before 1970.
std::uint64_t stored_unix_time(std::uint32_t stored, std::uint16_t dos_date) {
    if (stored >= 0x80000000u && dos_date < DOS_DATE_2038)
        return filetime_from_unix(static_cast<std::int64_t>(stored) - (std::int64_t{1} << 32));
    return filetime_from_unix(stored);
}

std::optional<std::uint64_t> extended_modified(std::span<const std::uint8_t> field,
                                               std::uint16_t dos_date) {
    // The flags, then the times they name, the modification time first (the
    // central header's form has that one alone).
    if (field.size() < 5 || !(field[0] & EXTENDED_MTIME)) return std::nullopt;
    return stored_unix_time(get_u32(field.data() + 1), dos_date);
}

// The access time, then the modification time, in both headers' forms (the
// local one goes on with the user and group ids).
std::optional<std::uint64_t> infozip_unix_modified(std::span<const std::uint8_t> field,
                                                   std::uint16_t dos_date) {
    if (field.size() < 8) return std::nullopt;
    return stored_unix_time(get_u32(field.data() + 4), dos_date);
}

}  // namespace

std::vector<std::uint8_t> extended_time_field(std::uint64_t filetime) {
    std::int64_t seconds = unix_from_filetime(filetime);
    if (seconds <= 0 || seconds > 0xFFFFFFFF) {
        // No time, or one the field cannot hold: the DOS field's moment, the
        // field's last second when even that lies beyond it.
        const DosDateTime d = dos_from_filetime(filetime);
        seconds = std::min<std::int64_t>(unix_from_filetime(filetime_from_dos(d.date, d.time)),
                                         0xFFFFFFFF);
    }
    std::vector<std::uint8_t> f;
    append_u16(f, EXTRA_EXTENDED_TIME);
    append_u16(f, 5);
    f.push_back(EXTENDED_MTIME);
    append_u32(f, static_cast<std::uint32_t>(seconds));
    return f;
}

std::optional<std::uint64_t> extra_modified(std::span<const std::uint8_t> extra,
                                            std::uint16_t dos_date) {
    if (const auto ntfs = find_extra(extra, EXTRA_NTFS))
        if (const auto t = ntfs_modified(*ntfs)) return t;
    if (const auto extended = find_extra(extra, EXTRA_EXTENDED_TIME))
        return extended_modified(*extended, dos_date);
    if (const auto unix_field = find_extra(extra, EXTRA_INFOZIP_UNIX))
        return infozip_unix_modified(*unix_field, dos_date);
    return std::nullopt;
}

std::uint64_t Entry::modified() const {
    if (const auto exact = extra_modified(extra, dos_date)) return *exact;
    return filetime_from_dos(dos_date, dos_time);
}

bool Entry::is_dir() const {
    if (!raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\')) return true;
    // Only a central record has attributes; a folder holds no data.
    if (uncompressed_size != 0 || external_attributes == 0) return false;
    const std::uint32_t mode = external_attributes >> 16;
    if (host_system() == HOST_UNIX && mode != 0) return (mode & 0170000u) == 0040000u;
    return (external_attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<std::uint32_t> Entry::unix_mode() const {
    if (external_attributes == 0) return std::nullopt;
    if (const std::uint32_t upper = external_attributes >> 16; upper != 0) return upper;
    if (host_system() == HOST_UNIX) return 0u;
    if (host_system() == HOST_MSDOS) {
        std::uint32_t mode =
            (external_attributes & platform::FILE_ATTRIBUTE_DIRECTORY) ? 040775u : 0100664u;
        if (external_attributes & platform::FILE_ATTRIBUTE_READONLY) mode &= 0140555u;
        return mode;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> Entry::unix_permissions() const {
    const std::uint32_t upper = external_attributes >> 16;
    if (host_system() != HOST_UNIX || upper == 0) return std::nullopt;
    return upper & 0777u;
}

bool Entry::is_link() const {
    const auto mode = unix_mode();
    return mode && (*mode & 0xA000u) == 0xA000u;
}

// ---------------------------------------------------------------------------
// Local headers.

Result<LocalHeader> parse_local_header(std::span<const std::uint8_t> b) {
    if (b.size() < LOCAL_HEADER_SIZE) return bad("nagłówek lokalny ucięty");
    if (get_u32(b.data()) != SIG_LOCAL) return bad("brak nagłówka lokalnego");
    LocalHeader h;
    Entry& e = h.entry;
    e.version_needed = get_u16(&b[4]);
    e.flags = get_u16(&b[6]);
    e.method = get_u16(&b[8]);
    e.dos_time = get_u16(&b[10]);
    e.dos_date = get_u16(&b[12]);
    e.crc32 = get_u32(&b[14]);
    const std::uint32_t csize32 = get_u32(&b[18]);
    const std::uint32_t usize32 = get_u32(&b[22]);
    e.compressed_size = csize32;
    e.uncompressed_size = usize32;
    const std::uint16_t n = get_u16(&b[26]);
    const std::uint16_t m = get_u16(&b[28]);
    if (b.size() - LOCAL_HEADER_SIZE < std::size_t{n} + m) return bad("nazwa lub pole dodatkowe poza końcem pliku");
    e.raw_name.assign(reinterpret_cast<const char*>(&b[30]), n);
    e.extra.assign(&b[30 + n], &b[30 + n] + m);
    h.header_size = LOCAL_HEADER_SIZE + n + m;
    h.extra_valid = for_each_extra(e.extra, [](std::uint16_t, std::span<const std::uint8_t>) { return true; });
    decode_name(e);
    classify(e);
    VARLO_CHECK(apply_zip64(e, usize32, csize32, 0, true));
    return h;
}

// ---------------------------------------------------------------------------
// Entry streams.

namespace {

// Decrypts WinZip AES data: feeds the encrypted bytes to the HMAC, then
// decrypts them; at the end compares the stored 10-byte code.
class AesReader final : public ByteReader {
public:
    AesReader(std::unique_ptr<ByteReader> raw, const AesEntryKeys& keys, std::uint64_t data_len)
        : raw_(std::move(raw)), ctr_(keys.cipher_key()), mac_(keys.mac_key()), left_(data_len) {}

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (left_ == 0) {
            if (!checked_) VARLO_CHECK(check_code());
            return std::size_t{0};
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
        VARLO_TRY(std::size_t got, raw_->read(buf.first(want)));
        if (got == 0) return bad("dane zaszyfrowane ucięte");
        mac_.update(buf.first(got));
        ctr_.apply(buf.first(got));
        left_ -= got;
        return got;
    }

private:
    Status check_code() {
        std::array<std::uint8_t, AES_MAC_LEN> stored{};
        VARLO_TRY(std::size_t got, read_full(*raw_, stored));
        if (got != stored.size()) return bad("brak kodu uwierzytelniającego AES");
        const auto code = mac_.finish();
        checked_ = true;
        if (!constant_time_equal(code, stored))
            return CoreError::tampered("ZIP: kod uwierzytelniający AES się nie zgadza - dane uszkodzone lub zmienione");
        return {};
    }

    std::unique_ptr<ByteReader> raw_;
    AesCtr ctr_;
    HmacSha1 mac_;
    std::uint64_t left_;
    bool checked_ = false;
};

class ZipCryptoReader final : public ByteReader {
public:
    ZipCryptoReader(std::unique_ptr<ByteReader> raw, std::unique_ptr<ZipCrypto> cipher)
        : raw_(std::move(raw)), cipher_(std::move(cipher)) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        VARLO_TRY(std::size_t got, raw_->read(buf));
        cipher_->decrypt(buf.first(got));
        return got;
    }

private:
    std::unique_ptr<ByteReader> raw_;
    std::unique_ptr<ZipCrypto> cipher_;
};

// The decoded content with the checks at its end: the rest of the
// encrypted data is read so its code is verified even when the compressed
// stream ended first, then the CRC-32 is compared.
class CheckedReader final : public ByteReader {
public:
    CheckedReader(std::unique_ptr<ByteReader> decoded, ByteReader* cipher_stage,
                  std::optional<std::uint32_t> crc)
        : decoded_(std::move(decoded)), cipher_stage_(cipher_stage), crc_(crc) {}

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (done_ || buf.empty()) return std::size_t{0};
        auto got = decoded_->read(buf);
        if (!got) {
            // Changed encrypted bytes usually break the compressed stream
            // before its end: the authentication code tells which it was.
            if (cipher_stage_) {
                auto code = drain_cipher();
                if (!code && code.error().kind() == ErrorKind::tampered) return std::move(code).error();
            }
            return std::move(got).error();
        }
        if (*got > 0) {
            if (crc_) running_ = crc32_update(running_, buf.first(*got));
            return *got;
        }
        if (cipher_stage_) VARLO_CHECK(drain_cipher());
        if (crc_ && running_ != *crc_) return bad("suma kontrolna CRC-32 się nie zgadza");
        done_ = true;
        return std::size_t{0};
    }

private:
    // Reads the rest of the encrypted data, which checks its code.
    Status drain_cipher() {
        std::array<std::uint8_t, 4096> scratch{};
        for (;;) {
            VARLO_TRY(std::size_t n, cipher_stage_->read(scratch));
            if (n == 0) return {};
        }
    }

    std::unique_ptr<ByteReader> decoded_;
    ByteReader* cipher_stage_;
    std::optional<std::uint32_t> crc_;
    std::uint32_t running_ = 0;
    bool done_ = false;
};

// A WinZip AES entry opened with its password: the keys, and where the
// encrypted content lies between the salt and verifier and the code.
struct OpenedAes {
    AesEntryKeys keys;
    std::uint64_t head_len = 0;     // salt and verifier
    std::uint64_t content_len = 0;  // encrypted bytes before the code
};

// Reads the salt and the password verifier that begin the entry's data (from
// `data`, at that place) and checks the verifier, so a wrong password ends
// here before any content is read.
Result<OpenedAes> open_aes_entry(const Entry& e, ByteReader& data, const SecretBuffer& password) {
    const std::size_t salt_len = aes_salt_len(e.aes_strength);
    const std::uint64_t overhead = salt_len + AES_VERIFIER_LEN + AES_MAC_LEN;
    if (e.compressed_size < overhead) return bad("dane zaszyfrowane ucięte");
    std::array<std::uint8_t, 16 + AES_VERIFIER_LEN> head{};
    const auto head_span = std::span(head).first(salt_len + AES_VERIFIER_LEN);
    VARLO_TRY(std::size_t got, read_full(data, head_span));
    if (got != head_span.size()) return bad("dane zaszyfrowane ucięte");
    OpenedAes opened{derive_aes_keys(password.span(), e.aes_strength, head_span.first(salt_len)),
                     head_span.size(), e.compressed_size - overhead};
    if (!constant_time_equal(opened.keys.verifier(), head_span.subspan(salt_len)))
        return CoreError::wrong_password();
    return opened;
}

}  // namespace

Result<std::unique_ptr<ByteReader>> open_entry_stream(const Entry& e, std::unique_ptr<ByteReader> raw,
                                                      const SecretBuffer* password) {
    std::optional<std::uint32_t> crc = e.crc32;
    ByteReader* cipher_stage = nullptr;
    std::unique_ptr<ByteReader> data = std::move(raw);
    std::uint64_t packed_size = e.compressed_size;  // what the decoder gets, without cipher framing
    if (e.encrypted()) {
        if (e.flags & FLAG_STRONG_ENCRYPTION)
            return CoreError::unsupported("ZIP: silne szyfrowanie PKWARE nie jest obsługiwane");
        if (!password || password->empty()) return CoreError::password_required();
        if (e.encryption == Encryption::aes) {
            if (e.method != static_cast<std::uint16_t>(Method::aes) || e.aes_strength < 1 || e.aes_strength > 3 ||
                (e.aes_version != 1 && e.aes_version != 2))
                return CoreError::unsupported("ZIP: nieznany wariant szyfrowania AES");
            VARLO_TRY(const OpenedAes opened, open_aes_entry(e, *data, *password));
            packed_size = opened.content_len;
            auto aes = std::make_unique<AesReader>(std::move(data), opened.keys, opened.content_len);
            cipher_stage = aes.get();
            data = std::move(aes);
            // AE-2 stores no CRC: the authentication code stands for it.
            if (e.aes_version == 2) crc.reset();
        } else {
            if (e.compressed_size < ZIPCRYPTO_HEADER_LEN) return bad("dane zaszyfrowane ucięte");
            auto cipher = std::make_unique<ZipCrypto>(password->span());
            std::array<std::uint8_t, ZIPCRYPTO_HEADER_LEN> head{};
            VARLO_TRY(std::size_t got, read_full(*data, head));
            if (got != head.size()) return bad("dane zaszyfrowane ucięte");
            cipher->decrypt(head);
            // The last header byte repeats the CRC's high byte, or the time's
            // when the CRC follows the data.
            const auto check = static_cast<std::uint8_t>((e.flags & FLAG_DESCRIPTOR) ? (e.dos_time >> 8) : (e.crc32 >> 24));
            if (head[ZIPCRYPTO_HEADER_LEN - 1] != check) return CoreError::wrong_password();
            packed_size -= ZIPCRYPTO_HEADER_LEN;
            data = std::make_unique<ZipCryptoReader>(std::move(data), std::move(cipher));
        }
    }
    VARLO_TRY(auto decoded, make_decoder({e.real_method, e.uncompressed_size, e.flags, packed_size}, std::move(data)));
    return std::unique_ptr<ByteReader>(std::make_unique<CheckedReader>(std::move(decoded), cipher_stage, crc));
}

// ---------------------------------------------------------------------------
// The central directory.

namespace {

Status read_at(VolumeReader& src, std::uint64_t pos, std::span<std::uint8_t> buf) {
    src.seek(pos);
    VARLO_TRY(std::size_t got, read_full(src, buf));
    if (got != buf.size()) return bad("archiwum ucięte");
    return {};
}

struct EndInfo {
    std::uint64_t entries = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t cd_offset = 0;
    std::uint64_t cd_end = 0;  // where the directory really ends (the next end record)
    bool zip64 = false;
};

Result<EndInfo> find_end(VolumeReader& src) {
    const std::uint64_t len = src.length();
    if (len < END_SIZE) return bad("plik za krótki na archiwum ZIP");
    const std::size_t tail_len =
        static_cast<std::size_t>(std::min<std::uint64_t>(len, END_SIZE + 65535 + END64_LOCATOR_SIZE));
    std::vector<std::uint8_t> tail(tail_len);
    const std::uint64_t tail_pos = len - tail_len;
    VARLO_CHECK(read_at(src, tail_pos, tail));
    // The last end record whose comment fits in the file.
    std::optional<std::size_t> at;
    for (std::size_t p = tail_len - END_SIZE + 1; p-- > 0;) {
        if (get_u32(&tail[p]) != SIG_END) continue;
        if (p + END_SIZE + get_u16(&tail[p + 20]) <= tail_len) {
            at = p;
            break;
        }
    }
    if (!at) return bad("nie znaleziono końca katalogu centralnego");
    const std::uint8_t* e = &tail[*at];
    const std::uint64_t end_pos = tail_pos + *at;
    EndInfo info;
    const std::uint16_t disk = get_u16(e + 4), cd_disk = get_u16(e + 6);
    info.entries = get_u16(e + 10);
    info.cd_size = get_u32(e + 12);
    info.cd_offset = get_u32(e + 16);
    info.cd_end = end_pos;

    // The zip64 end record, through its locator right before the end record.
    if (end_pos >= END64_LOCATOR_SIZE) {
        std::array<std::uint8_t, END64_LOCATOR_SIZE> loc{};
        VARLO_CHECK(read_at(src, end_pos - END64_LOCATOR_SIZE, loc));
        if (get_u32(loc.data()) == SIG_END64_LOCATOR) {
            if (get_u32(&loc[4]) != 0 || get_u32(&loc[16]) > 1)
                return CoreError::unsupported("ZIP: archiwa na wielu dyskach nie są obsługiwane");
            const std::uint64_t stated = get_u64(&loc[8]);
            const std::uint64_t loc_pos = end_pos - END64_LOCATOR_SIZE;
            std::array<std::uint8_t, END64_SIZE> z{};
            // Where the locator says, or (for an archive behind other bytes)
            // right before the locator.
            std::optional<std::uint64_t> z_pos;
            if (loc_pos >= END64_SIZE && stated <= loc_pos - END64_SIZE && read_at(src, stated, z) &&
                get_u32(z.data()) == SIG_END64)
                z_pos = stated;
            else if (loc_pos >= END64_SIZE && read_at(src, loc_pos - END64_SIZE, z) && get_u32(z.data()) == SIG_END64)
                z_pos = loc_pos - END64_SIZE;
            if (!z_pos) return bad("brak rekordu końca zip64");
            if (get_u32(&z[16]) != 0 || get_u32(&z[20]) != 0)
                return CoreError::unsupported("ZIP: archiwa na wielu dyskach nie są obsługiwane");
            info.entries = get_u64(&z[32]);
            info.cd_size = get_u64(&z[40]);
            info.cd_offset = get_u64(&z[48]);
            info.cd_end = *z_pos;
            info.zip64 = true;
            return info;
        }
    }
    if (disk != 0 || cd_disk != 0)
        return CoreError::unsupported("ZIP: archiwa na wielu dyskach nie są obsługiwane");
    return info;
}

// The end records and where the archive proper begins in the source.
struct Directory {
    EndInfo end;
    std::uint64_t bias = 0;  // bytes in front of the archive proper
};

// Whether the source begins with a local header: the archive proper starts
// at its first byte, with nothing in front of it.
bool starts_with_local_header(VolumeReader& src) {
    std::array<std::uint8_t, 4> sig{};
    return src.length() >= sig.size() && read_at(src, 0, sig).ok() &&
           get_u32(sig.data()) == SIG_LOCAL;
}

// What a ZIP whose directory never came says: a download broken off before
// or inside it. An end record found then is another archive's, one stored
// in an entry's data.
CoreError directory_missing() {
    return bad("brak katalogu centralnego - plik jest prawdopodobnie ucięty");
}

Result<Directory> locate_directory(VolumeReader& src) {
    Directory d;
    auto found = find_end(src);
    if (!found) {
        if (found.error().kind() == ErrorKind::corrupted && starts_with_local_header(src))
            return directory_missing();
        return std::move(found).error();
    }
    d.end = *found;
    const EndInfo& end = d.end;
    if (end.cd_size > end.cd_end) return bad("katalog centralny sięga przed początek pliku");
    // The directory ends where the end records begin; an archive appended to
    // other bytes has its offsets shifted by those bytes.
    const std::uint64_t cd_start = end.cd_end - end.cd_size;
    if (end.cd_offset > cd_start) return bad("katalog centralny poza plikiem");
    d.bias = cd_start - end.cd_offset;
    if (d.bias != 0 && end.cd_size >= 4) {
        // A directory that is really where its offset says, with bytes
        // between it and the end records, is taken there.
        std::array<std::uint8_t, 4> sig{};
        VARLO_CHECK(read_at(src, end.cd_offset, sig));
        if (get_u32(sig.data()) == SIG_CENTRAL) d.bias = 0;
    }
    // An archive whose first local header is the file's first byte has
    // nothing in front of it: an end record whose directory fits only with
    // bytes in front belongs to a ZIP stored inside it, and its own
    // directory is missing (a file cut short). Taking the inner one would
    // hand over its entries in place of the archive's.
    if (d.bias != 0 && starts_with_local_header(src)) return directory_missing();
    if (end.entries > end.cd_size / CENTRAL_HEADER_SIZE)
        return bad("liczba pozycji nie mieści się w katalogu centralnym");
    return d;
}

// The central record whose signature was just read from `in`: the rest of
// its fixed part, its name and extra field (its comment is skipped). `left`
// counts down the directory's bytes after the signature.
Result<Entry> read_central_record(ByteReader& in, std::uint64_t& left) {
    std::array<std::uint8_t, CENTRAL_HEADER_SIZE> h{};
    if (left < CENTRAL_HEADER_SIZE - 4) return bad("katalog centralny ucięty");
    VARLO_TRY(std::size_t got2, read_full(in, std::span(h).subspan(4)));
    if (got2 != CENTRAL_HEADER_SIZE - 4) return bad("katalog centralny ucięty");
    const std::uint16_t n = get_u16(&h[28]), m = get_u16(&h[30]), k = get_u16(&h[32]);
    left -= CENTRAL_HEADER_SIZE - 4;
    if (std::uint64_t{n} + m + k > left)
        return bad("pozycja katalogu centralnego sięga poza katalog");
    left -= std::uint64_t{n} + m + k;
    Entry e;
    e.version_made_by = get_u16(&h[4]);
    e.version_needed = get_u16(&h[6]);
    e.flags = get_u16(&h[8]);
    e.method = get_u16(&h[10]);
    e.dos_time = get_u16(&h[12]);
    e.dos_date = get_u16(&h[14]);
    e.crc32 = get_u32(&h[16]);
    const std::uint32_t csize32 = get_u32(&h[20]), usize32 = get_u32(&h[24]);
    e.compressed_size = csize32;
    e.uncompressed_size = usize32;
    const std::uint16_t disk = get_u16(&h[34]);
    e.internal_attributes = get_u16(&h[36]);
    e.external_attributes = get_u32(&h[38]);
    const std::uint32_t offset32 = get_u32(&h[42]);
    e.local_offset = offset32;
    e.raw_name.resize(n);
    e.extra.resize(m);
    VARLO_TRY(std::size_t gn,
              read_full(in, std::span(reinterpret_cast<std::uint8_t*>(e.raw_name.data()), n)));
    VARLO_TRY(std::size_t gm, read_full(in, e.extra));
    if (gn != n || gm != m) return bad("katalog centralny ucięty");
    for (std::uint16_t skip = k; skip > 0;) {  // the entry comment is not kept
        std::array<std::uint8_t, 256> c{};
        VARLO_TRY(std::size_t gc,
                  in.read(std::span(c).first(std::min<std::size_t>(skip, c.size()))));
        if (gc == 0) return bad("katalog centralny ucięty");
        skip = static_cast<std::uint16_t>(skip - gc);
    }
    if (disk != 0 && disk != 0xFFFF)
        return CoreError::unsupported("ZIP: archiwa na wielu dyskach nie są obsługiwane");
    decode_name(e);
    classify(e);
    VARLO_CHECK(apply_zip64(e, usize32, csize32, offset32, false));
    return e;
}

}  // namespace

Result<bool> zip_by_trailer(const fs::path& path) {
    auto parts = VolumeReader::open(path);
    if (!parts) return false;
    VolumeReader& src = *parts;
    // The end record, then only the directory's first record and the local
    // header it points to are read: what any file's tail costs is bounded.
    // Bytes may follow the end record (unzip and bsdtar read such files), so
    // the directory must check out: its first record where the end record
    // puts it, and a local header of the same name where that record says.
    auto located = locate_directory(src);
    if (!located || located->end.entries == 0) return false;
    const Directory& d = *located;
    RangeReader range(src, d.end.cd_offset + d.bias, d.end.cd_size, bad("archiwum ucięte"));
    std::array<std::uint8_t, 4> sig{};
    auto got = read_full(range, sig);
    if (!got || *got != sig.size() || get_u32(sig.data()) != SIG_CENTRAL) return false;
    std::uint64_t left = d.end.cd_size - sig.size();
    auto first = read_central_record(range, left);
    if (!first || first->local_offset > d.end.cd_offset) return false;
    const std::uint64_t at = first->local_offset + d.bias;
    std::array<std::uint8_t, LOCAL_HEADER_SIZE> local{};
    if (!read_at(src, at, local) || get_u32(local.data()) != SIG_LOCAL) return false;
    const std::size_t name_size = get_u16(&local[26]);
    if (name_size != first->raw_name.size()) return false;
    std::string name(name_size, '\0');
    return read_at(src, at + LOCAL_HEADER_SIZE,
                   std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size()))
               .ok() &&
           name == first->raw_name;
}

ZipArchive::~ZipArchive() = default;

std::uint64_t ZipArchive::length() const { return source_->length(); }

EncryptionSummary ZipArchive::encryption() const {
    EncryptionSummary s;
    for (const auto& e : entries_) {
        if (!e.encrypted()) continue;
        s.encrypted = true;
        if (e.encryption == Encryption::aes) s.aes = true;
        else s.zip_crypto = true;
    }
    return s;
}

Result<ZipArchive> ZipArchive::open(VolumeReader source, const ReadOptions& options) {
    ZipArchive z;
    z.source_ = std::make_unique<VolumeReader>(std::move(source));
    VolumeReader& src = *z.source_;
    VARLO_TRY(const Directory located, locate_directory(src));
    const EndInfo& end = located.end;
    z.bias_ = located.bias;
    if (options.max_entries != 0) {
        ExtractLimits limits;
        limits.max_entries = options.max_entries;
        VARLO_CHECK(check_entry_count(limits, end.entries));
    }
    // What the end record claims is only a hint: the walk below stops at
    // the directory's real end, so a lying count cannot reserve gigabytes.
    z.entries_.reserve(std::min<std::uint64_t>(end.entries, 65536));

    RangeReader range(src, end.cd_offset + z.bias_, end.cd_size, bad("archiwum ucięte"));
    BufferedReader in(range, 65536);
    std::uint64_t left = end.cd_size;
    std::array<std::uint8_t, 4> sig{};
    while (left > 0) {
        if (options.cancel && is_cancelled(*options.cancel)) return CoreError::cancelled();
        if (left < 4) return bad("katalog centralny uszkodzony");
        VARLO_TRY(std::size_t got, read_full(in, sig));
        if (got != 4) return bad("katalog centralny ucięty");
        // Some writers put a digital signature or zip64 end record inside
        // the stated directory size; it ends the entries.
        if (get_u32(sig.data()) != SIG_CENTRAL) break;
        left -= 4;
        if (options.max_entries != 0 && z.entries_.size() >= options.max_entries) {
            ExtractLimits limits;
            limits.max_entries = options.max_entries;
            VARLO_CHECK(check_entry_count(limits, z.entries_.size() + 1));
        }
        VARLO_TRY(Entry e, read_central_record(in, left));
        if (e.local_offset > end.cd_offset || e.compressed_size > src.length())
            return bad("pozycja wskazuje poza dane archiwum");
        z.entries_.push_back(std::move(e));
    }
    // A count stored in 16 bits wraps past 65535 entries in archives whose
    // writers left out the zip64 records; the directory itself decides then.
    const std::uint64_t found = z.entries_.size();
    if (found != end.entries && (end.zip64 || (found & 0xFFFF) != end.entries))
        return bad("liczba pozycji różni się od katalogu centralnego");
    return z;
}

Result<std::uint64_t> ZipArchive::data_offset(std::size_t index) {
    const Entry& e = entries_.at(index);
    VolumeReader& src = *source_;
    std::array<std::uint8_t, LOCAL_HEADER_SIZE> h{};
    const std::uint64_t at = e.local_offset + bias_;
    if (at > src.length() || src.length() - at < LOCAL_HEADER_SIZE)
        return bad(fmt::format("{}: brak nagłówka lokalnego", e.name));
    VARLO_CHECK(read_at(src, at, h));
    if (get_u32(h.data()) != SIG_LOCAL) return bad(fmt::format("{}: brak nagłówka lokalnego", e.name));
    const std::uint64_t data = at + LOCAL_HEADER_SIZE + get_u16(&h[26]) + get_u16(&h[28]);
    if (data > src.length() || src.length() - data < e.compressed_size)
        return bad(fmt::format("{}: dane sięgają poza koniec archiwum", e.name));
    return data - bias_;
}

Result<std::unique_ptr<ByteReader>> ZipArchive::open_entry(std::size_t index, const SecretBuffer* password) {
    VARLO_TRY(std::uint64_t data, data_offset(index));
    const Entry& e = entries_[index];
    auto raw = std::make_unique<RangeReader>(*source_, data + bias_, e.compressed_size,
                                             bad("archiwum ucięte"));
    return open_entry_stream(e, std::move(raw), password);
}


// ---------------------------------------------------------------------------
// The hidden-names container read in place.

namespace {

// The stored outer entry's plaintext at any offset: the encrypted bytes are
// read from the archive and decrypted in counter mode as they are asked for.
class StoredAesSource final : public ByteSource {
public:
    StoredAesSource(std::unique_ptr<VolumeReader> archive, std::uint64_t start, std::uint64_t length,
                    std::span<const std::uint8_t> key)
        : archive_(std::move(archive)), start_(start), length_(length), ctr_(key) {}

    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        if (offset >= length_) return std::size_t{0};
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length_ - offset));
        archive_->seek(start_ + offset);
        VARLO_TRY(std::size_t got, read_full(*archive_, buf.first(n)));
        if (got != n) return bad("archiwum ucięte");
        // Reads of the ZIP layer mostly follow on; only a jump restarts the key stream.
        if (offset != next_) ctr_.seek(offset);
        ctr_.apply(buf.first(n));
        next_ = offset + n;
        return n;
    }

private:
    std::unique_ptr<VolumeReader> archive_;
    std::uint64_t start_;
    std::uint64_t length_;
    AesCtr ctr_;
    std::uint64_t next_ = 0;
};

}  // namespace

Result<ZipArchive> open_hidden_names_inner(const fs::path& path, const SecretBuffer& password,
                                           const ReadOptions& options) {
    VARLO_TRY(VolumeReader parts, VolumeReader::open(path));
    VARLO_TRY(ZipArchive outer, ZipArchive::open(std::move(parts), options));
    if (outer.entries_.size() != 1) return bad("to nie jest kontener z ukrytymi nazwami");
    const Entry& e = outer.entries_.front();
    if (e.name != HIDDEN_NAMES_ENTRY || e.encryption != Encryption::aes ||
        e.method != static_cast<std::uint16_t>(Method::aes) || e.real_method != 0 || e.aes_strength < 1 ||
        e.aes_strength > 3)
        return bad("to nie jest kontener z ukrytymi nazwami");
    VARLO_TRY(const std::uint64_t data, outer.data_offset(0));
    VolumeReader& src = *outer.source_;
    const std::uint64_t at = data + outer.bias_;

    src.seek(at);
    VARLO_TRY(const OpenedAes opened, open_aes_entry(e, src, password));
    const AesEntryKeys& keys = opened.keys;

    // The whole entry is authenticated before any of it is decrypted.
    const std::uint64_t length = opened.content_len;
    const std::uint64_t start = at + opened.head_len;
    HmacSha1 mac(keys.mac_key());
    std::vector<std::uint8_t> chunk(1 << 16);
    src.seek(start);
    for (std::uint64_t left = length; left > 0;) {
        if (options.cancel && is_cancelled(*options.cancel)) return CoreError::cancelled();
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        VARLO_TRY(std::size_t got, read_full(src, std::span(chunk).first(want)));
        if (got != want) return bad("dane zaszyfrowane ucięte");
        mac.update(std::span(chunk).first(want));
        left -= want;
    }
    std::array<std::uint8_t, AES_MAC_LEN> stored{};
    VARLO_TRY(std::size_t got, read_full(src, stored));
    if (got != stored.size()) return bad("brak kodu uwierzytelniającego AES");
    if (!constant_time_equal(mac.finish(), stored))
        return CoreError::tampered("ZIP: kod uwierzytelniający AES się nie zgadza - dane uszkodzone lub zmienione");

    std::vector<VolumeReader::Part> inner;
    inner.push_back({std::make_unique<StoredAesSource>(std::move(outer.source_), start, length, keys.cipher_key()),
                     length});
    return ZipArchive::open(VolumeReader::from_parts(std::move(inner)), options);
}

Result<HiddenNamesTest> test_hidden_names_zip(const fs::path& path, const SecretBuffer& password,
                                              const CancelFlag& cancel) {
    ReadOptions options;
    options.cancel = &cancel;
    VARLO_TRY(ZipArchive inner, open_hidden_names_inner(path, password, options));
    HiddenNamesTest found;
    std::vector<std::uint8_t> chunk(1 << 16);
    for (std::size_t i = 0; i < inner.entries().size(); ++i) {
        if (is_cancelled(cancel)) return CoreError::cancelled();
        if (inner.entries()[i].is_dir()) {
            ++found.dirs;
            continue;
        }
        // The inner ZIP has no password; its own CRC checks every entry read to the end.
        VARLO_TRY(auto stream, inner.open_entry(i, nullptr));
        for (;;) {
            VARLO_TRY(std::size_t got, stream->read(chunk));
            if (got == 0) break;
        }
        ++found.files;
    }
    return found;
}

}  // namespace varlo::zipf
