// Any bytes as a container, opened with the test password and extracted into
// a folder of its own with the standard limits. Whatever the bytes, nothing
// may land outside that folder and no temporary file may stay behind.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/container/volumes.h"
#include "core/formats/mod.h"
#include "core/formats/own/reader.h"
#include "core/formats/table.h"
#include "tests/fuzz/scratch_folder.h"

using namespace varlo;
namespace fs = std::filesystem;

namespace {

// The password the test container builder uses.
constexpr std::string_view PASSWORD = "haslo-testowe";

struct Place : fuzz::ScratchFolder {
    fs::path archive = in / "a.varlo";
    Place() : fuzz::ScratchFolder("varlo-extract-fuzz") {}
};

Place& place() {
    static Place p;
    return p;
}

using fuzz::cheap_enough;
using fuzz::is_temporary;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!cheap_enough(data, size)) return 0;
    Place& p = place();
    {
        std::ofstream f(p.archive, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // The own format's reader whatever the bytes look like, as the
    // self-extracting stub opens them.
    const auto reader = own_format_reader();
    Credentials credentials;
    credentials.password = SecretBuffer::from_slice(PASSWORD);
    auto archive = reader->open(p.archive, ArchiveFormat::varlo, credentials, ListLimits{});
    if (archive) {
        ExtractLimits limits;
        limits.threads = 1;
        CancelFlag never{false};
        (void)extract_with(*reader, *archive, p.out, limits, {}, never);
    }

    // Beside the archive and the destination there is nothing.
    for (const auto& e : fs::directory_iterator(p.root))
        if (e.path() != p.in && e.path() != p.out) std::abort();
    for (const auto& e : fs::directory_iterator(p.in))
        if (e.path() != p.archive) std::abort();
    // Below the destination: no link and no temporary file.
    if (fs::exists(p.out)) {
        for (const auto& e : fs::recursive_directory_iterator(p.out))
            if (e.is_symlink() || is_temporary(e.path())) std::abort();
        fs::remove_all(p.out);
    }
    return 0;
}
