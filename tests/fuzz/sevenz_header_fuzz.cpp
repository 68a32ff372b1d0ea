// The 7z reader on any bytes: the signature header, plain and encoded
// headers, then a walk over the entries with a budget of decoded bytes. Each
// input is read without a password and with one, so encrypted headers and
// folders go through the AES layer too (key rounds capped to keep runs fast),
// the walk once more on two threads.
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/container/volumes.h"
#include "core/formats/sevenz/container.h"
#include "tests/fuzz/two_parts.h"

using namespace varlo;

namespace {

bool expected_kind(ErrorKind k) {
    return k == ErrorKind::corrupted || k == ErrorKind::unsupported ||
           k == ErrorKind::password_required || k == ErrorKind::wrong_password ||
           k == ErrorKind::limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sevenz::ReadOptions options;
    options.memory_limit = std::uint64_t{64} << 20;
    options.max_kdf_power = 10;
    const SecretBuffer password = SecretBuffer::from_slice(std::string_view("fuzz"));
    // One thread walks the folders in order, two on the block pipeline.
    for (const auto& [pw, threads] :
         {std::pair{static_cast<const SecretBuffer*>(nullptr), 1}, std::pair{&password, 1},
          std::pair{&password, 2}}) {
        options.threads = static_cast<std::uint64_t>(threads);
        auto reader = sevenz::Reader::open(fuzz::two_parts(data, size), pw, options);
        if (!reader) {
            if (!expected_kind(reader.error().kind())) std::abort();
            continue;
        }
        for (const auto& e : reader->entries())
            if (e.folder && *e.folder >= reader->folders().size()) std::abort();
        std::uint64_t budget = std::uint64_t{4} << 20;
        std::vector<std::uint8_t> buf(65536);
        std::optional<CoreError> read_error;
        Status st = reader->walk([&](std::size_t, const sevenz::Entry& e, ByteReader& d) {
            std::uint64_t got_total = 0;
            for (;;) {
                auto got = d.read(buf);
                if (!got) {
                    read_error = std::move(got).error();
                    return false;
                }
                if (*got == 0) break;
                got_total += *got;
                if (got_total > e.size) std::abort();  // never more than the entry holds
                if (*got >= budget) return false;
                budget -= *got;
            }
            return true;
        });
        if (!st && !expected_kind(st.error().kind())) std::abort();
        if (read_error && !expected_kind(read_error->kind())) std::abort();
    }
    return 0;
}
