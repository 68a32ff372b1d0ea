// Detection and our foreign readers on any bytes: the file is detected (magic,
// the compressed-tar probe), opened with a small entry limit
// and, when it opens, tested through the one extraction target. Errors must
// be of the kinds a damaged archive gives; nothing may crash, hang on a
// damaged stream or be written anywhere.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/formats/mod.h"

using namespace varlo;

namespace {

bool expected_kind(ErrorKind k) {
    return k == ErrorKind::corrupted || k == ErrorKind::unsupported || k == ErrorKind::tampered ||
           k == ErrorKind::wrong_password || k == ErrorKind::password_required ||
           k == ErrorKind::limit || k == ErrorKind::not_varlo ||
           k == ErrorKind::unsupported_version || k == ErrorKind::unsafe_path;
}

const std::filesystem::path& scratch() {
    static const std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("detect_read_fuzz-" + std::to_string(::getpid()));
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto format = detect_format(scratch());
    if (!format) {
        if (!expected_kind(format.error().kind())) std::abort();
        return 0;
    }
    // What the system reader reads is libarchive's parsing in a child of its
    // own, and each input would start a process: only its detection is
    // fuzzed here (system_tar_fuzz runs the reader).
    if (*format == ArchiveFormat::rar || *format == ArchiveFormat::iso ||
        *format == ArchiveFormat::cab || *format == ArchiveFormat::lzh_cpio)
        return 0;
    ListLimits limits;
    limits.max_entries = 2000;
    Credentials credentials;
    credentials.password = SecretBuffer::from_slice(std::string_view("fuzz"));
    auto opened = open_any(scratch(), credentials, limits);
    if (!opened) {
        if (!expected_kind(opened.error().kind())) std::abort();
        return 0;
    }
    CancelFlag cancel{false};
    ExtractLimits test_limits = ExtractLimits::for_verify(1);
    test_limits.max_entries = 2000;
    const ProgressFn quiet = [](const Progress&) {};
    auto report = extract_any(*opened, std::nullopt, test_limits, quiet, cancel);
    if (!report && !expected_kind(report.error().kind())) std::abort();
    return 0;
}
