/*
 * Wraps OpenSSL and the BLAKE3 library for one-shot and streaming hashing, and chains the blocks
 * of a file into one SHA-256 across threads. An OrderedDigests call looks up the file's chain
 * under a mutex, waits or gives up if the block is out of turn, then hashes it with the lock
 * dropped and moves the chain on. When the block count is known and reached, the digest goes from
 * the chain to a table of results, from which take() removes it. A file known to have a single
 * block bypasses the chain.
 */
#include "core/base/digests.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <blake3.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/base/util.h"

namespace varlo {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
        internal_error("skrot");
    return out;
}

// Fetched once for the whole process: OpenSSL would otherwise look the
// implementation up again at every initialisation, which shows when many
// small files are hashed.
const EVP_MD* fetched_md(StreamDigest::Algo algo) {
    static const std::array<EVP_MD*, 3> mds = {
        EVP_MD_fetch(nullptr, "SHA2-256", nullptr),
        EVP_MD_fetch(nullptr, "SHA2-512", nullptr),
        EVP_MD_fetch(nullptr, "SHA3-256", nullptr),
    };
    // The order of the table must follow Algo. BLAKE3 has no entry here, so the StreamDigest
    // constructor returns before calling this for it.
    const EVP_MD* md = mds[static_cast<std::size_t>(algo)];
    if (!md) internal_error("skrot");
    return md;
}

StreamDigest::Algo stream_algo(HashAlgo algo) {
    switch (algo) {
        case HashAlgo::sha256: return StreamDigest::Algo::sha256;
        case HashAlgo::sha512: return StreamDigest::Algo::sha512;
        case HashAlgo::sha3: return StreamDigest::Algo::sha3_256;
        case HashAlgo::blake3: return StreamDigest::Algo::blake3;
    }
    return StreamDigest::Algo::sha256;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    return one_shot<32>(EVP_sha256(), data);
}
Sha512Digest sha512(std::span<const std::uint8_t> data) {
    return one_shot<64>(EVP_sha512(), data);
}

// The mutex guards both maps, the claims, `next` and the two stop marks. A chain's digest is
// updated outside it, by the worker whose turn it is.
struct OrderedDigests::State {
    // A file whose blocks are being hashed.
    struct Chain {
        std::uint64_t next = 0;               // the next position to hash
        std::optional<std::uint64_t> blocks;  // known once told
        StreamDigest digest{StreamDigest::Algo::sha256};
        // Positions held by workers that have yet to hash or let go of them.
        std::vector<std::uint64_t> claimed;

        // Finding nothing is normal: add() and try_add() reach this through append() without a
        // claim.
        void unclaim(std::uint64_t position) {
            const auto it = std::find(claimed.begin(), claimed.end(), position);
            if (it != claimed.end()) claimed.erase(it);
        }
        // Whether every position from `next` up to `position` is claimed.
        bool claimed_before(std::uint64_t position) const {
            // Counting is enough as long as a position is claimed once. With next = 2 and position
            // = 5, claims on 2, 3 and 4 give 3 == 5 - 2; without 3 the count is 2 and the answer
            // false. `next` must not be past `position`, or the subtraction wraps.
            const auto n = static_cast<std::uint64_t>(
                std::count_if(claimed.begin(), claimed.end(),
                              [&](std::uint64_t c) { return c >= next && c < position; }));
            return n == position - next;
        }
    };

    explicit State(const CancelFlag& c)
        : cancel(c), wake(c, [this] {
              // Holding the mutex keeps the notification from falling between a waiter's check of
              // the flag and its wait.
              std::lock_guard lock(m);
              cv.notify_all();
          }) {}

    // A file of one block needs no chain: hashed at once, true. False for
    // any other block.
    bool add_single(std::uint64_t file, std::uint64_t position, std::optional<std::uint64_t> blocks,
                    std::span<const std::uint8_t> data) {
        // An unknown count compares unequal to 1, so such a block goes through a chain even if it
        // proves to be the only one.
        if (position != 0 || blocks != std::uint64_t{1}) return false;
        const Sha256Digest sum = sha256(data);
        std::lock_guard lock(m);
        done[file] = sum;
        return true;
    }

    // The block whose turn it is in `chain`; only its caller touches the
    // chain's digest until `next` moves on.
    void append(std::uint64_t file, Chain& chain, std::span<const std::uint8_t> data) {
        // Done without the lock, so that other files can be hashed meanwhile. Workers with later
        // blocks of this file are held back until `next` is raised below.
        chain.digest.update(data);
        std::lock_guard lock(m);
        chain.unclaim(chain.next);
        ++chain.next;
        // This may erase the chain, so the reference must not be used afterwards.
        settle(file, chain);
        cv.notify_all();
    }

    // With the lock held: a chain whose every block is in gives its digest.
    void settle(std::uint64_t file, Chain& chain) {
        if (!chain.blocks || chain.next != *chain.blocks) return;
        Sha256Digest sum{};
        chain.digest.finish(sum);
        done[file] = sum;
        chains.erase(file);
    }

    const CancelFlag& cancel;
    std::mutex m;
    std::condition_variable cv;
    std::unordered_map<std::uint64_t, Chain> chains;  // nodes stay put while others come and go
    std::unordered_map<std::uint64_t, Sha256Digest> done;
    bool abandoned = false;
    // The largest value means no failure, as no index is greater.
    std::uint64_t failed_from = std::numeric_limits<std::uint64_t>::max();
    const CancelWake wake;  // last: gone before what it notifies
};

OrderedDigests::OrderedDigests(const CancelFlag& cancel) : s_(std::make_unique<State>(cancel)) {}
OrderedDigests::~OrderedDigests() = default;

Status OrderedDigests::add(std::uint64_t file, std::uint64_t position,
                           std::optional<std::uint64_t> blocks, std::uint64_t index,
                           std::span<const std::uint8_t> data) {
    State& s = *s_;
    if (s.add_single(file, position, blocks, data)) return {};
    State::Chain* chain = nullptr;
    {
        std::unique_lock lock(s.m);
        // The first mention of a file creates its chain, whichever block comes first.
        chain = &s.chains[file];
        if (blocks) chain->blocks = blocks;
        while (chain->next != position) {
            // The turn is tested before this, so a block that is next is hashed even after
            // abandon(). With failed_from = 7, block 9 gives up here while blocks 5 and 7 go on
            // waiting.
            if (s.abandoned || index > s.failed_from || is_cancelled(s.cancel))
                return CoreError::cancelled();
            s.cv.wait(lock);
        }
    }
    // The pointer outlives the lock: map nodes do not move, and the chain is erased when `next`
    // reaches the count, which needs this block first.
    s.append(file, *chain, data);
    return {};
}

bool OrderedDigests::try_add(std::uint64_t file, std::uint64_t position,
                             std::optional<std::uint64_t> blocks,
                             std::span<const std::uint8_t> data) {
    State& s = *s_;
    if (s.add_single(file, position, blocks, data)) return true;
    State::Chain* chain = nullptr;
    {
        std::lock_guard lock(s.m);
        chain = &s.chains[file];
        if (blocks) chain->blocks = blocks;
        // The count stored above is kept even when the block is refused.
        if (chain->next != position) return false;
    }
    s.append(file, *chain, data);
    return true;
}

// Claims should be made in block order: add_in_turn() gives up as soon as it sees an earlier block
// that is neither hashed nor claimed.
void OrderedDigests::claim(std::uint64_t file, std::uint64_t position) {
    State& s = *s_;
    std::lock_guard lock(s.m);
    s.chains[file].claimed.push_back(position);
}

void OrderedDigests::release(std::uint64_t file, std::uint64_t position) {
    State& s = *s_;
    {
        std::lock_guard lock(s.m);
        const auto it = s.chains.find(file);
        // A chain that is gone has no claims left to drop.
        if (it == s.chains.end()) return;
        it->second.unclaim(position);
    }
    // Workers waiting behind this block must look again, since it may now be one that nobody
    // holds.
    s.cv.notify_all();
}

bool OrderedDigests::add_in_turn(std::uint64_t file, std::uint64_t position,
                                 std::optional<std::uint64_t> blocks, std::uint64_t index,
                                 std::span<const std::uint8_t> data) {
    State& s = *s_;
    State::Chain* chain = nullptr;
    {
        std::unique_lock lock(s.m);
        chain = &s.chains[file];
        if (blocks) chain->blocks = blocks;
        while (chain->next != position) {
            // A `next` beyond `position` means the block is already in. That test must precede
            // claimed_before(), where 3 - 4 would wrap to a huge number.
            if (s.abandoned || index > s.failed_from || is_cancelled(s.cancel) ||
                chain->next > position || !chain->claimed_before(position)) {
                // Dropping this claim breaks the row for later blocks too, so their waiters are
                // woken to give up in turn.
                chain->unclaim(position);
                lock.unlock();
                s.cv.notify_all();
                return false;
            }
            s.cv.wait(lock);
        }
    }
    s.append(file, *chain, data);
    return true;
}

bool OrderedDigests::claimed_after(std::uint64_t file, std::uint64_t position) {
    State& s = *s_;
    std::lock_guard lock(s.m);
    const auto it = s.chains.find(file);
    if (it == s.chains.end()) return false;
    const auto& claimed = it->second.claimed;
    return std::any_of(claimed.begin(), claimed.end(),
                       [&](std::uint64_t c) { return c > position; });
}

bool OrderedDigests::has(std::uint64_t file, std::uint64_t position) {
    State& s = *s_;
    std::lock_guard lock(s.m);
    // Checked first because settle() erases the chain once the digest is stored. After take() has
    // removed the digest, the answer is false again.
    if (s.done.contains(file)) return true;
    const auto it = s.chains.find(file);
    return it != s.chains.end() && it->second.next > position;
}

void OrderedDigests::end(std::uint64_t file, std::uint64_t blocks) {
    State& s = *s_;
    std::lock_guard lock(s.m);
    // Without this, the lookup below would start a fresh, empty chain for a file already finished.
    if (s.done.contains(file)) return;
    State::Chain& chain = s.chains[file];
    chain.blocks = blocks;
    // The last block may have come before its count: with blocks 0 to 2 in, `next` is 3 and a
    // count of 3 settles the file here.
    s.settle(file, chain);
}

std::optional<Sha256Digest> OrderedDigests::take(std::uint64_t file) {
    State& s = *s_;
    std::lock_guard lock(s.m);
    const auto it = s.done.find(file);
    if (it == s.done.end()) return std::nullopt;
    const Sha256Digest sum = it->second;
    s.done.erase(it);
    return sum;
}

void OrderedDigests::fail_from(std::uint64_t index) {
    State& s = *s_;
    std::lock_guard lock(s.m);
    // The earliest failure wins: calls with 9, 4 and 6 leave 4.
    s.failed_from = std::min(s.failed_from, index);
    s.cv.notify_all();
}

void OrderedDigests::abandon() {
    State& s = *s_;
    std::lock_guard lock(s.m);
    s.abandoned = true;
    s.cv.notify_all();
}

struct StreamDigest::Impl {
    EVP_MD_CTX* ctx = nullptr;  // the OpenSSL algorithms
    const EVP_MD* md = nullptr;
    blake3_hasher b3{};  // BLAKE3, when md is null
    // Freeing null does nothing, which covers the BLAKE3 case.
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

StreamDigest::StreamDigest(Algo algo) : impl_(std::make_unique<Impl>()) {
    if (algo == Algo::blake3) {
        // The BLAKE3 code detects the processor's features on first use and
        // keeps them in a plain variable: the first use is made once, here,
        // so that threads hashing at the same time only ever read it.
        static const bool features_known = [] {
            blake3_hasher h;
            blake3_hasher_init(&h);
            // 2 * 1024 + 1 = 2049 bytes span three chunks, so the code that joins chunks runs as
            // well.
            const std::array<std::uint8_t, 2 * BLAKE3_CHUNK_LEN + 1> zeros{};
            blake3_hasher_update(&h, zeros.data(), zeros.size());
            std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
            blake3_hasher_finalize(&h, out.data(), out.size());
            return true;
        }();
        (void)features_known;
        blake3_hasher_init(&impl_->b3);
        return;
    }
    impl_->md = fetched_md(algo);
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1)
        internal_error("skrot");
}
StreamDigest::StreamDigest(HashAlgo algo) : StreamDigest(stream_algo(algo)) {}
StreamDigest::~StreamDigest() = default;
// Defaulted here, where Impl is complete. A moved-from object has no Impl and may only be
// destroyed or assigned to.
StreamDigest::StreamDigest(StreamDigest&&) noexcept = default;
StreamDigest& StreamDigest::operator=(StreamDigest&&) noexcept = default;

void StreamDigest::update(std::span<const std::uint8_t> data) {
    // An empty span may carry a null pointer, which is kept from the libraries.
    if (data.empty()) return;
    if (!impl_->md) {
        blake3_hasher_update(&impl_->b3, data.data(), data.size());
        return;
    }
    if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) internal_error("skrot");
}

void StreamDigest::finish(std::span<std::uint8_t> out) {
    // Both libraries are given a bare pointer below, so the room is checked beforehand.
    if (out.size() < size()) internal_error("skrot");
    if (!impl_->md) {
        blake3_hasher_finalize(&impl_->b3, out.data(), BLAKE3_OUT_LEN);
        blake3_hasher_reset(&impl_->b3);
        return;
    }
    unsigned int len = 0;
    // A finalised context takes no more data until it is initialised again; the kept md allows
    // that without another fetch.
    if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 ||
        EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1)
        internal_error("skrot");
}

std::string StreamDigest::finish_hex() {
    // 64 bytes fit the longest digest, SHA-512; the text is cut to the n bytes in use.
    std::array<std::uint8_t, 64> out{};
    const std::size_t n = size();
    finish(out);
    return hex_lower(std::span<const std::uint8_t>(out.data(), n));
}

std::size_t StreamDigest::size() const {
    if (!impl_->md) return BLAKE3_OUT_LEN;
    return static_cast<std::size_t>(EVP_MD_get_size(impl_->md));
}

std::string_view hash_algo_label(HashAlgo algo) {
    switch (algo) {
        case HashAlgo::sha256: return "SHA-256";
        case HashAlgo::sha512: return "SHA-512";
        case HashAlgo::sha3: return "SHA3-256";
        case HashAlgo::blake3: return "BLAKE3";
    }
    return "SHA-256";
}

std::size_t hash_algo_hex_len(HashAlgo algo) {
    // Two digits a byte: 64 bytes give 128, 32 bytes give 64.
    return algo == HashAlgo::sha512 ? 128 : 64;
}

}  // namespace varlo
