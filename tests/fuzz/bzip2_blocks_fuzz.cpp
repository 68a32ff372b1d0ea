// The block-parallel BZip2 reader on any bytes: it must deliver what the
// one-threaded decoder delivers (before an error, sound bytes that agree with
// it) and end with the same error, without crashing or hanging, whether its
// blocks are decoded on the workers or on the reading thread.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/container/volumes.h"
#include "core/formats/tar/bzip2_parallel.h"
#include "tests/support/serial_bzip2.h"

using namespace varlo;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::pair<std::string, std::string> drain(ByteReader& r) {
    std::string data;
    Bytes buf(4096);
    // Output is capped: a few bytes of bzip2 may stand for megabytes.
    while (data.size() < (8u << 20)) {
        auto got = r.read(buf);
        if (!got) return {data, got.error().message()};
        if (*got == 0) return {data, ""};
        data.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    return {data, "cap"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes bytes(data, data + size);
    test::SerialBzip2Reader serial(bytes);
    const auto expected = drain(serial);
    // Inputs of odd length leave no room for any block's output in the
    // run's memory bound: their blocks are decoded on the reading thread.
    const std::uint64_t memory = size % 2 == 1 ? 1 : DECODING_MEMORY;
    auto parallel = bzip2_parallel_reader(VolumeReader::from_memory(bytes), 2,
                                          test::serial_bzip2_factory(bytes), memory);
    const auto got = drain(*parallel);
    if (got.second != expected.second) std::abort();
    if (expected.second.empty() ? got.first != expected.first
                                : !test::one_prefix_of_other(got.first, expected.first))
        std::abort();
    return 0;
}
