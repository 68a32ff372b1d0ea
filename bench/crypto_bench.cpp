// Frame codec, cipher layers and key derivation, next to the bare libraries
// they are built on, so the cost the codec adds is visible; the checksum digests.
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <random>

#include "bench/bench_data.h"
#include "core/base/crc32c.h"
#include "core/base/digests.h"
#include "core/base/enums.h"
#include "core/container/crypto.h"
#include "core/container/passphrase.h"
#include "core/formats/own/frame_codec.h"

namespace varlo {
namespace {

using bench::BLOCK;
using bench::Bytes;
using bench::text_block;

// Times sealing, compression, digests, the frame codec and Argon2id, mostly on the one shared text
// block. The bare runs and the layer runs take the same nonce, associated data and key bytes, so
// their figures can be set side by side. The frame benchmarks build a CipherSet from fixed keys,
// and the decoding one first encodes the frame it will open. Contexts, keys and compressors are
// made before each timed loop, so their setup stays out of the result. Arguments are cast to enums
// or index a table, which ties the registered ranges to those orders.
KeySet bench_keys() {
    KeySet k;
    Bytes b(64, 0x11);
    // The MAC key takes all 64 bytes; b is cut to 32 only afterwards, for the cipher keys.
    k.header_mac_key = SecretBuffer::from_slice(b);
    b.resize(32);
    for (SecretBuffer* key : {&k.aes_key, &k.chacha_key, &k.twofish_key, &k.serpent_key}) {
        // b carries over from one key to the next, so the four keys differ: 0x11 gives 17 * 7 + 3
        // = 122 (0x7a), then 857 mod 256 = 89 (0x59), then 0x72 and 0x21.
        for (auto& x : b) x = static_cast<std::uint8_t>(x * 7 + 3);
        *key = SecretBuffer::from_slice(b);
    }
    return k;
}

// Keep freed 4 MiB buffers in the heap: by default glibc maps and unmaps
// them, and the page faults of fresh memory (costly on virtual machines)
// would make each figure depend on which benchmark ran before it.
const bool HEAP_SETTLED = [] {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    // The value itself says nothing; the initialiser runs for its side effect while the program's
    // statics are set up.
    return true;
}();

const std::array<std::uint8_t, ARCHIVE_ID_LEN> ID{};
// One nonce serves every iteration because the output is thrown away. Real data under GCM or
// ChaCha20-Poly1305 needs a new nonce for each message under a key.
const Nonce NONCE = frame_nonce(1, 1);
const FrameAd AD{};

// ---- Bare libraries ----------------------------------------------------------

void BM_RawEvp(benchmark::State& state) {
    const EVP_CIPHER* cipher = state.range(0) == 0 ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
    const Bytes key(32, 0x5a);
    Bytes buf = text_block();
    // The 16 bytes past the block hold the tag, which follows the ciphertext.
    buf.resize(BLOCK + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Cipher and key are set once, so the key schedule is not timed. The nonce comes later, in the
    // loop.
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
    for (auto _ : state) {
        int n = 0;
        // With null cipher and key the context keeps both and only starts a new message under the
        // nonce.
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, NONCE.data());
        // A null output pointer marks the input as associated data, which must go in before the
        // first byte of plaintext.
        EVP_EncryptUpdate(ctx, nullptr, &n, AD.data(), static_cast<int>(AD.size()));
        // Encrypts in place, so from the second iteration on the input is the previous ciphertext,
        // not text.
        EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(BLOCK));
        // Adds no bytes in these modes, but the tag can be fetched only after it.
        EVP_EncryptFinal_ex(ctx, buf.data() + BLOCK, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + BLOCK);
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK));
}
BENCHMARK(BM_RawEvp)->ArgName("aes0_chacha1")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RawGcrypt(benchmark::State& state) {
    // libgcrypt wants this call before its other functions, as it initialises the library.
    gcry_check_version(nullptr);
    // The numbers carry on from BM_RawEvp's 0 and 1, so that 0 to 3 mean the same ciphers here and
    // in BM_Layer.
    const int algo = state.range(0) == 2 ? GCRY_CIPHER_TWOFISH : GCRY_CIPHER_SERPENT256;
    const Bytes key(32, 0x5a);
    Bytes buf = text_block();
    buf.resize(BLOCK + 16);
    gcry_cipher_hd_t h = nullptr;
    gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_GCM, 0);
    gcry_cipher_setkey(h, key.data(), key.size());
    for (auto _ : state) {
        // Starts a new message under the key set above; associated data, plaintext and tag must
        // then follow in this order.
        gcry_cipher_setiv(h, NONCE.data(), NONCE.size());
        gcry_cipher_authenticate(h, AD.data(), AD.size());
        // A null input of length 0 tells libgcrypt to encrypt the buffer in place.
        gcry_cipher_encrypt(h, buf.data(), BLOCK, nullptr, 0);
        gcry_cipher_gettag(h, buf.data() + BLOCK, 16);
        benchmark::DoNotOptimize(buf.data());
    }
    gcry_cipher_close(h);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK));
}
BENCHMARK(BM_RawGcrypt)
    ->ArgName("twofish2_serpent3")
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond);

void BM_RawZstd(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0));
    const Bytes& block = text_block();
    // The worst-case size, so that no level can run out of room even if the data did not shrink.
    Bytes out(ZSTD_compressBound(BLOCK));
    ZSTD_CCtx* c = ZSTD_createCCtx();
    std::size_t n = 0;
    for (auto _ : state) {
        n = ZSTD_compressCCtx(c, out.data(), out.size(), block.data(), block.size(), level);
        benchmark::DoNotOptimize(n);
    }
    ZSTD_freeCCtx(c);
    // Input over output, so higher is better: 4 MiB packed into 1 MiB gives 4.
    state.counters["ratio"] = static_cast<double>(BLOCK) / static_cast<double>(n);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK));
}
BENCHMARK(BM_RawZstd)->ArgName("level")->Arg(1)->Arg(6)->Arg(19)->Unit(benchmark::kMillisecond);

void BM_Crc32c(benchmark::State& state) {
    const Bytes& block = text_block();
    for (auto _ : state) benchmark::DoNotOptimize(crc32c(block));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK));
}
BENCHMARK(BM_Crc32c)->Unit(benchmark::kMillisecond);

// One core's speed of each checksum digest in the 1 MiB pieces that the
// checksum commands feed: what bounds one large file, whose digests each run
// on one thread.
void BM_ChecksumDigest(benchmark::State& state) {
    // The argument is the enum's own value, so the names in ArgName must keep the order of
    // HashAlgo.
    const auto algo = static_cast<HashAlgo>(state.range(0));
    const Bytes& block = text_block();
    StreamDigest d(algo);
    for (auto _ : state) {
        // Four updates, at 0, 1, 2 and 3 MiB. BLOCK must stay a multiple of 1 MiB, or the last
        // piece would read past its end.
        for (std::size_t at = 0; at < BLOCK; at += 1u << 20) d.update({block.data() + at, 1u << 20});
        benchmark::DoNotOptimize(d.finish_hex());
    }
    state.SetLabel(std::string(hash_algo_label(algo)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK));
}
BENCHMARK(BM_ChecksumDigest)
    ->ArgName("sha256_sha512_sha3_blake3")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond);

// ---- Cipher layers -------------------------------------------------------------

// One layer sealing a 4 MiB block in place: the same work as the bare
// library runs above, through the layer and its per-thread context.
void BM_Layer(benchmark::State& state) {
    const auto kind = static_cast<LayerKind>(state.range(0));
    const Bytes key(32, 0x5a);
    const CipherLayer layer(kind, key);
    Bytes buf = text_block();
    buf.resize(BLOCK + 16);
    for (auto _ : state) {
        // Input and output are the same buffer, as in the bare runs, so the difference in time is
        // what the layer adds.
        layer.seal(NONCE, AD, buf.data(), buf.data(), BLOCK);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK));
}
BENCHMARK(BM_Layer)
    ->ArgName("aes0_chacha1_twofish2_serpent3")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond);

// ---- Frame codec ---------------------------------------------------------------

constexpr Level LEVELS[] = {Level::store, Level::fast, Level::normal, Level::max};

void BM_EncodeFrame(benchmark::State& state) {
    const auto suite = static_cast<Suite>(state.range(0));
    const Level level = LEVELS[state.range(1)];
    const CipherSet ciphers(suite, bench_keys());
    // Stays empty for Level::store, and the codec then gets a null compressor.
    std::optional<ZstdCompressor> z;
    if (level != Level::store) z.emplace(zstd_level(level));
    std::size_t frame_len = 0;
    for (auto _ : state) {
        // The 4 MiB copy is made with the clock stopped, so only the encoding counts.
        state.PauseTiming();
        Bytes block = text_block();  // the codec consumes its block
        state.ResumeTiming();
        auto frame =
            encode_frame(ciphers, ID, z ? &*z : nullptr, 1, FrameKind::data, std::move(block));
        frame_len = frame->size();
        benchmark::DoNotOptimize(frame->data());
    }
    state.counters["frame_MiB"] = static_cast<double>(frame_len) / (1 << 20);
    // Counts plaintext rather than frame bytes, so levels that shrink the block differently still
    // compare, as do encoding and decoding.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK));
}

void BM_DecodeFrame(benchmark::State& state) {
    const auto suite = static_cast<Suite>(state.range(0));
    const Level level = LEVELS[state.range(1)];
    const CipherSet ciphers(suite, bench_keys());
    std::optional<ZstdCompressor> z;
    if (level != Level::store) z.emplace(zstd_level(level));
    const Bytes frame =
        *encode_frame(ciphers, ID, z ? &*z : nullptr, 1, FrameKind::data, text_block());
    // Parsed once, outside the loop: the figure covers opening the payload, not reading the
    // header.
    const FrameHeader header = FrameHeader::parse(
        std::span<const std::uint8_t, FrameHeader::SIZE>(frame.data(), FrameHeader::SIZE));
    ZstdDecompressor d;
    for (auto _ : state) {
        state.PauseTiming();
        // decode_frame takes the payload by move, so each pass needs a new copy, without the
        // header that is passed separately.
        Bytes payload(frame.begin() + FrameHeader::SIZE, frame.end());
        state.ResumeTiming();
        auto block = decode_frame(ciphers, ID, d, header, std::move(payload));
        if (!block) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(block->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK));
}

// Six suites by four levels make 24 runs for each benchmark. The level indexes LEVELS, so its
// bound must follow that array's length.
void frame_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"suite", "level"});
    for (int suite = 0; suite <= 5; ++suite)
        for (int level = 0; level <= 3; ++level) b->Args({suite, level});
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_EncodeFrame)->Apply(frame_args);
BENCHMARK(BM_DecodeFrame)->Apply(frame_args);

// ---- Key derivation ------------------------------------------------------------

// Argon2id at the front ends' parameters: 262144 KiB, 3 passes, 4 lanes.
void BM_Argon2idDefaults(benchmark::State& state) {
    const Bytes password = {'h', 'a', 's', 'l', 'o'};
    const std::array<std::uint8_t, ARGON2_SALT_LEN> salt{};
    const std::array<std::uint8_t, HKDF_SALT_LEN> hkdf_salt{};
    for (auto _ : state) {
        // No byte rate is set here: the figure that matters is the time of one derivation.
        auto keys = derive_keys(password, salt, hkdf_salt, KdfParams{262144, 3, 4}, {});
        benchmark::DoNotOptimize(keys->aes_key.data());
    }
}
// CPU time is taken for the whole process, so work done on other threads counts too, while wall
// time decides how many iterations run.
BENCHMARK(BM_Argon2idDefaults)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace varlo
