// Any bytes repaired into a folder of their own, as an own container (with
// the test password, so the frame walk and search run on decrypted frames)
// or as a ZIP (the local-header scan): the first byte chooses, the rest is
// the archive. Whatever the bytes, nothing may land outside that folder, no
// temporary file may stay behind and the report's lists stay within their caps.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/container/container.h"
#include "core/container/volumes.h"
#include "core/services/repair.h"
#include "tests/fuzz/scratch_folder.h"

using namespace varlo;
namespace fs = std::filesystem;

namespace {

// The password the test container builder uses.
constexpr std::string_view PASSWORD = "haslo-testowe";

fuzz::ScratchFolder& place() {
    static fuzz::ScratchFolder p("varlo-repair-fuzz");
    return p;
}

using fuzz::cheap_enough;
using fuzz::is_temporary;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool as_zip = (data[0] & 1) != 0;
    ++data;
    --size;
    if (!as_zip && !cheap_enough(data, size)) return 0;
    fuzz::ScratchFolder& p = place();
    const fs::path archive = p.in / (as_zip ? "a.zip" : "a.varlo");
    fs::remove_all(p.in);
    fs::create_directories(p.in);
    {
        std::ofstream f(archive, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Credentials credentials;
    credentials.password = SecretBuffer::from_slice(PASSWORD);
    // Small limits keep every run short; they are what is being held, not
    // what is being tested for.
    ExtractLimits limits;
    limits.threads = 1;
    limits.ratio_floor = 16777216;
    limits.max_ratio = 64;
    limits.max_entries = 4096;
    CancelFlag never{false};
    auto report = repair_archive(archive, credentials, p.out, {}, never, limits);
    if (report && report->lost.size() > REPAIR_LOST_ROWS) std::abort();

    for (const auto& e : fs::directory_iterator(p.root))
        if (e.path() != p.in && e.path() != p.out) std::abort();
    for (const auto& e : fs::directory_iterator(p.in))
        if (e.path() != archive) std::abort();
    if (fs::exists(p.out)) {
        for (const auto& e : fs::recursive_directory_iterator(p.out))
            if (e.is_symlink() || is_temporary(e.path())) std::abort();
        fs::remove_all(p.out);
    }
    return 0;
}
