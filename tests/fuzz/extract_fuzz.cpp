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

#include "core/archive.h"
#include "core/volumes.h"

using namespace varlo;
namespace fs = std::filesystem;

namespace {

// The password the test container builder uses.
constexpr std::string_view kPassword = "haslo-testowe";

// The folders of one fuzzing process: the archive lies in `in`, the
// extraction goes to `out`, and `root` holds nothing else.
struct Place {
    fs::path root;
    fs::path in;
    fs::path out;
    fs::path archive;
    Place() {
        root = fs::temp_directory_path() / ("varlo-extract-fuzz-" + std::to_string(::getpid()));
        in = root / "in";
        out = root / "out";
        archive = in / "a.varlo";
        fs::remove_all(root);
        fs::create_directories(in);
    }
    ~Place() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Place& place() {
    static Place p;
    return p;
}

// Key derivation the header asks for: the fuzzer may ask for gigabytes and
// minutes, which says nothing about extraction.
bool cheap_enough(const std::uint8_t* data, std::size_t size) {
    auto reader = VolumeReader::from_memory(std::vector<std::uint8_t>(data, data + size));
    auto header = Header::read(reader);
    return !header || !header->kdf || (header->kdf->m_cost_kib <= 64 && header->kdf->t_cost <= 2);
}

bool is_temporary(const fs::path& p) {
    const std::string name = p.filename().native();
    return name.starts_with(".varlo-") && name.ends_with(".tmp");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!cheap_enough(data, size)) return 0;
    Place& p = place();
    {
        std::ofstream f(p.archive, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const SecretBuffer password = SecretBuffer::from_slice(kPassword);
    auto archive = Archive::open(p.archive, &password, Credentials{});
    if (archive) {
        ExtractLimits limits;
        limits.threads = 1;
        CancelFlag never{false};
        (void)extract_archive(*archive, p.out, limits, {}, never);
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
