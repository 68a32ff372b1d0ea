// The tar family's multi-threaded stream readers on any bytes: the xz index
// walk, the zstd frame walk and the gzip member split must give what one
// thread gives: the same bytes when it succeeds; when it fails, a failure of
// the same kind (for gzip and zstd the same error) after bytes that agree
// with its own, and the same block named for a failed check. Each read
// also walks what the file tells of its size (the zstd frame headers, the
// xz index) for its progress. The first input byte chooses the format, the
// rest is the file.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/formats/tar/read.h"

using namespace varlo;

namespace {

struct Outcome {
    std::string data;
    std::optional<CoreError> error;
    bool capped = false;
};

Outcome drain(const std::filesystem::path& path, ArchiveFormat format, std::uint64_t threads,
              FailedCheckStart& failed_check) {
    Outcome o;
    StreamWatch watch;
    auto stream = open_tar_stream(path, format, threads, &failed_check, &watch);
    if (!stream) {
        o.error = std::move(stream).error();
        return o;
    }
    std::vector<std::uint8_t> buf(65536);
    // Output is capped: a few compressed bytes may stand for gigabytes.
    while (o.data.size() < (8u << 20)) {
        auto got = (*stream)->read(buf);
        if (!got) {
            o.error = std::move(got).error();
            return o;
        }
        if (*got == 0) return o;
        o.data.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    o.capped = true;
    return o;
}

const std::filesystem::path& scratch() {
    static const std::filesystem::path p = std::filesystem::temp_directory_path() /
                                           ("stream_parallel_fuzz-" + std::to_string(::getpid()));
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::array<ArchiveFormat, 3> FORMATS = {ArchiveFormat::xz, ArchiveFormat::zst,
                                                             ArchiveFormat::gz};
    const ArchiveFormat format = FORMATS[data[0] % FORMATS.size()];
    {
        std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    FailedCheckStart one_check;
    FailedCheckStart many_check;
    const Outcome one = drain(scratch(), format, 1, one_check);
    const Outcome many = drain(scratch(), format, 2, many_check);
    std::filesystem::remove(scratch());
    const std::size_t n = std::min(one.data.size(), many.data.size());
    if (one.data.compare(0, n, many.data, 0, n) != 0) std::abort();
    if (one.capped || many.capped) return 0;
    if (one.error.has_value() != many.error.has_value()) std::abort();
    if (!one.error) {
        if (one.data != many.data) std::abort();
        return 0;
    }
    if (one.error->kind() != many.error->kind()) std::abort();
    if (format != ArchiveFormat::xz && one.error->message() != many.error->message()) std::abort();
    if (one_check != many_check) std::abort();
    return 0;
}
