// Digests: one-shot and streaming SHA-256 and SHA-512 (used by the container
// and the key derivation), the streaming SHA3-256 and BLAKE3 of the checksum
// commands, and the SHA-256 of files whose blocks are hashed in parallel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/base/progress.h"

namespace varlo {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha512Digest sha512(std::span<const std::uint8_t> data);

// Streaming digest: SHA-2 and SHA3-256 through OpenSSL's EVP interface,
// BLAKE3 (hash mode, 32-byte output) through the official C code.
class StreamDigest {
public:
    enum class Algo { sha256, sha512, sha3_256, blake3 };
    explicit StreamDigest(Algo algo);
    // The digest of a checksum algorithm.
    explicit StreamDigest(HashAlgo algo);
    ~StreamDigest();
    StreamDigest(StreamDigest&&) noexcept;
    StreamDigest& operator=(StreamDigest&&) noexcept;

    void update(std::span<const std::uint8_t> data);
    // Writes the digest (size() bytes) and resets for another use.
    void finish(std::span<std::uint8_t> out);
    // The digest as lower-case hexadecimal text; resets as finish() does.
    std::string finish_hex();
    std::size_t size() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// SHA-256 of files whose blocks are hashed on a block pipeline's workers,
// so that no single thread hashes everything: one file's blocks are hashed
// in their order by whichever workers hold them, different files at the same
// time. A worker whose block is not next in its file waits for the blocks
// before it. The job queue hands blocks out in order, so those are already
// with other workers, unless the run is ending: then abandon(), a failed
// earlier block (fail_from) or the cancel flag frees the waiter with
// cancelled. A block before the failed one keeps waiting, as its outcome
// comes first and must not be a cancellation that hides the failure.
class OrderedDigests {
public:
    explicit OrderedDigests(const CancelFlag& cancel);
    ~OrderedDigests();
    OrderedDigests(const OrderedDigests&) = delete;
    OrderedDigests& operator=(const OrderedDigests&) = delete;

    // Hashes `data` as block `position` (0, 1, ...) of file `file`; `index`
    // is the block's place in the run. `blocks` is the file's block count
    // when the caller knows it: the file's digest is final after its last
    // block; otherwise end() tells the count later.
    Status add(std::uint64_t file, std::uint64_t position, std::optional<std::uint64_t> blocks,
               std::uint64_t index, std::span<const std::uint8_t> data);
    // add() without waiting: hashes the block and answers true when it is
    // next in its file; false, leaving it, while a block before it is not in.
    bool try_add(std::uint64_t file, std::uint64_t position, std::optional<std::uint64_t> blocks,
                 std::span<const std::uint8_t> data);
    // Worker hand-over of the blocks of files with more than one block: a
    // worker claims its block when it takes it, before decoding it, and
    // then either hashes it in turn (add_in_turn) or lets go of it
    // (release), after which whoever reads the blocks in order hashes it.
    // A claimed block is one a worker holds: only such blocks are waited for.
    void claim(std::uint64_t file, std::uint64_t position);
    void release(std::uint64_t file, std::uint64_t position);
    // Hashes the claimed block when it is next in its file, waiting while
    // every block before it that is still to be hashed is claimed (their
    // workers hash them without waiting for anything but blocks before
    // them); true when hashed. False, letting go of the claim, when a block
    // before it is claimed by no worker, or the run is ending.
    bool add_in_turn(std::uint64_t file, std::uint64_t position,
                     std::optional<std::uint64_t> blocks, std::uint64_t index,
                     std::span<const std::uint8_t> data);
    // Whether a block after `position` of `file` is claimed: a worker may
    // be waiting for this one.
    bool claimed_after(std::uint64_t file, std::uint64_t position);
    // Whether block `position` of `file` is in its file's digest already.
    bool has(std::uint64_t file, std::uint64_t position);
    // File `file` has `blocks` blocks in all (at least 1).
    void end(std::uint64_t file, std::uint64_t blocks);
    // The final digest of a file, handed out once; nothing while blocks of
    // it are still to come. Reading it after the outcome of the file's last
    // block (or after the run) is safe from any thread.
    std::optional<Sha256Digest> take(std::uint64_t file);

    // Block `index` failed: the blocks after it will not all be hashed.
    void fail_from(std::uint64_t index);
    // The run is ending: every waiter is freed.
    void abandon();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// "SHA-256", "SHA-512", "SHA3-256", "BLAKE3": the label that rows and the
// check summary carry.
std::string_view hash_algo_label(HashAlgo algo);
// Hexadecimal digits of the algorithm's digest: 128 for SHA-512, 64 for the others.
std::size_t hash_algo_hex_len(HashAlgo algo);

}  // namespace varlo
