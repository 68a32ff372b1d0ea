// Shipments: a checked folder that a sender hands to a recipient who may
// never have heard of Varlo. One part goes to the recipient (the container or
// its parts and a plain instruction file), one stays with the sender (a PDF
// report). Also the name rule, the digests, the short checksum read out over
// the telephone and the instruction text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/container/container.h"
#include "core/engine/pipeline.h"
#include "core/services/pdf_report.h"

namespace varlo {

namespace fs = std::filesystem;

// The fixed names of a shipment folder.
inline constexpr std::string_view SHIPMENT_FOLDER_PREFIX = "DoWysylki_";
inline constexpr std::string_view SHIPMENT_TO_SEND = "do_wyslania";
inline constexpr std::string_view SHIPMENT_KEPT = "zostaje_u_nadawcy";
inline constexpr std::string_view README_FILE_NAME = "INSTRUKCJA_DLA_ODBIORCY.txt";
inline constexpr std::string_view REPORT_FILE_NAME = "RAPORT_PRZESYLKI.pdf";
// Part size of a shipment by e-mail: decimal, what mail servers count in.
inline constexpr std::uint64_t SHIPMENT_MAIL_PART_SIZE = 20000000;
// The product's public web page named in the instructions (a build setting).
inline constexpr std::string_view PRODUCT_WEB_ADDRESS = VARLO_WEB_ADDRESS;
static_assert(PRODUCT_WEB_ADDRESS.starts_with("https://"), "VARLO_WEB_ADDRESS must be an HTTPS address");
inline constexpr std::size_t MAX_SHIPMENT_NAME = 60;

// ---------------------------------------------------------------------------
// Name and layout.

// The text without Unicode white space at either end.
std::string trim_shipment_name(std::string_view name);
// Nothing, or invalid_input with the first rule the trimmed name breaks:
// 1 to 60 characters; letters, digits, space, '-' and '_'; no reserved device name.
Status check_shipment_name(std::string_view name);

// Sum of the sizes of every file below the inputs; unreadable files count 0.
std::uint64_t shipment_input_size(const std::vector<fs::path>& inputs);
// Sum of the sizes of the listed files; unreadable ones count 0.
std::uint64_t total_file_size(const std::vector<fs::path>& files);
// The last component of each path as text ("" for a path without one).
std::vector<std::string> file_name_list(const std::vector<fs::path>& paths);

// ---------------------------------------------------------------------------
// Digests.

struct ShipmentFileHash {
    fs::path path;
    std::string sha256;      // lower-case hex
    std::uint64_t size = 0;  // bytes read
};

struct ShipmentHashes {
    std::vector<ShipmentFileHash> files;
    std::string package_sha256;  // over the files one after another
};

// The SHA-256 of every package file and of all of them in order, one read of
// each byte; `threads` only fills the progress snapshots.
Result<ShipmentHashes> hash_shipment_files(const std::vector<fs::path>& files,
                                           const ProgressFn& progress, const CancelFlag& cancel,
                                           std::uint64_t threads);

// The first 8 and last 8 characters of the upper-cased digest around "…".
std::string short_fingerprint(std::string_view digest);

// A failed check of the written shipment: tampered with the inner message,
// except that a cancellation stays a cancellation.
CoreError shipment_check_error(CoreError error);

// ---------------------------------------------------------------------------
// Recipient instructions.

// The values of the eight placeholders, in the order they are replaced.
struct ReadmeValues {
    std::string name;                // {nazwa}
    std::string file_list;           // {lista_plikow_archiwum}
    std::string date_time;           // {data_czas}
    std::string password_paragraph;  // {akapit_haslo}
    std::string address;             // {adres}
    std::string first_file;          // {pierwszy_plik}
    std::string parts_note;          // {uwaga_czesci}
    std::string password_step;       // {krok_haslo}
    // The line under "Przygotowano:" telling how many of the chosen files
    // and folders are not in the package; empty (no line) when none is missing.
    std::string left_out = {};
};

// The values for a package of these file names (at least one), of which
// `left_out` chosen files and folders could not be packed.
ReadmeValues readme_values(std::string_view name, const std::vector<std::string>& file_names,
                           std::string_view date_time, bool has_password,
                           std::uint64_t left_out = 0);
std::string render_readme(const ReadmeValues& values);
// Writes a byte-order mark and the text with every line end as CR LF,
// creating the file or replacing its content.
Status write_text_file(const fs::path& path, std::string_view text);

// ---------------------------------------------------------------------------
// Preparation.

struct SendOptions {
    std::string name;
    fs::path output_folder;
    std::string case_;  // shown by the front ends only
    std::string sender;
    std::string recipient;
    std::optional<SecretBuffer> password;  // absent: not encrypted
    std::uint64_t threads = 0;             // 0 = every logical processor
    KdfParams kdf{262144, 3, 4};
    std::optional<std::array<std::uint8_t, 32>> extra_entropy;
    Channel channel = Channel::cloud;
};

struct SendReport {
    fs::path folder;
    std::vector<fs::path> to_send;  // package files, then the instructions
    fs::path receipt;
    std::vector<ShipmentFileHash> parts;
    std::string archive_sha256;
    std::string short_sum;
    std::string archive_id;  // the header's HKDF salt, lower-case hex
    std::string encryption;  // "AES-256-GCM" or "brak"
    std::uint64_t files = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    double seconds = 0;
    std::vector<std::string> warnings;
    std::vector<std::string> skipped;
};

// Removes a folder with everything in it when dropped while armed.
class TempDirGuard {
public:
    explicit TempDirGuard(fs::path path) : path_(std::move(path)) {}
    ~TempDirGuard();
    TempDirGuard(const TempDirGuard&) = delete;
    TempDirGuard& operator=(const TempDirGuard&) = delete;
    void disarm() { armed_ = false; }

private:
    fs::path path_;
    bool armed_ = true;
};

// Packs the inputs into a new shipment folder inside the output folder,
// verifies the container by a full test read, computes the digests and
// writes the instructions and the report (drawn with `report_font`). Any
// failure after the folder was made removes the folder whole.
Result<SendReport> prepare_shipment(const std::vector<fs::path>& inputs,
                                    const SendOptions& options, const ProgressFn& progress,
                                    const CancelFlag& cancel,
                                    const fs::path& report_font = fs::path(REPORT_FONT_PATH));

}  // namespace varlo
