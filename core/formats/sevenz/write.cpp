// The 7z writer and the pipeline that feeds it.

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

#include "core/base/crc32.h"
#include "core/base/memory.h"
#include "core/formats/codecs/lzma_raw.h"
#include "core/formats/sevenz/aes.h"
#include "core/formats/sevenz/container.h"
#include "core/formats/sevenz/header.h"
#include "core/platform/metadata.h"

namespace varlo::sevenz {

Status FileOutput::write(std::span<const std::uint8_t> bytes) {
    if (buf_.size() + bytes.size() > BUFFER) {
        VARLO_CHECK(flush());
        if (bytes.size() >= BUFFER) return file_.write_all(bytes);
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
}

Status FileOutput::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    VARLO_CHECK(flush());
    return file_.pwrite_all(bytes, offset);
}

Status FileOutput::flush() {
    if (buf_.empty()) return {};
    Status st = file_.write_all(buf_);
    buf_.clear();
    return st;
}

Status MemoryOutput::write(std::span<const std::uint8_t> b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
}

Status MemoryOutput::write_at(std::uint64_t offset, std::span<const std::uint8_t> b) {
    if (offset > bytes.size() || b.size() > bytes.size() - offset)
        return CoreError::io_condition("zapis poza końcem");
    std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

std::uint64_t run_size(std::uint32_t preset) {
    const std::uint64_t four_dicts = std::uint64_t{4} * lzma_preset_dict_size(preset);
    return std::clamp<std::uint64_t>(four_dicts, std::uint64_t{1} << 20, std::uint64_t{256} << 20);
}

std::uint64_t shared_run_memory(std::uint32_t preset) {
    // Up to this dictionary an encoder takes about a hundred megabytes at
    // the most, and the worker count bounds the runs; past it one encoder
    // alone may take several hundred, and one a worker would take gigabytes.
    constexpr std::uint32_t WORKER_BOUNDED_DICT = 8u << 20;
    const Lzma2RunEncoder encoder(preset);
    return encoder.dict_size() > WORKER_BOUNDED_DICT ? encoder.memory_usage() : 0;
}

namespace {

using platform::FILE_ATTRIBUTE_DIRECTORY;

}  // namespace

struct Writer::State {
    Output& out;
    std::uint32_t preset = 6;
    std::uint8_t lzma2_props = 0;
    bool encrypt = false;
    bool encrypt_header = false;
    std::uint32_t kdf_power = AES_WRITE_POWER;
    std::vector<std::uint8_t> salt;
    SecretBuffer key;
    std::uint64_t pack_pos = 0;  // bytes written after the signature header
    std::vector<detail::WriteFolder> folders;
    std::vector<detail::WriteEntry> entries;
    bool finished = false;

    // The folder being written.
    bool in_file = false;
    std::optional<AesCbc> cipher;
    std::array<std::uint8_t, 16> iv{};
    std::vector<std::uint8_t> pending;  // bytes short of a whole AES block
    std::uint64_t coded = 0;            // LZMA2 bytes of the folder
    std::uint64_t packed = 0;           // bytes written for the folder

    explicit State(Output& o) : out(o) {}

    // The coders of a folder: [AES,] LZMA2, outermost first, as 7z tools list them.
    detail::WriteFolder folder_for(std::uint64_t lzma2_out, std::uint64_t plain_size,
                                   std::uint8_t dict_props) const {
        detail::WriteFolder f;
        Coder lz;
        lz.method = method::lzma2;
        lz.props = {dict_props};
        if (encrypt) {
            AesProps p;
            p.power = kdf_power;
            p.salt = salt;
            p.iv = iv;
            p.iv_size = 16;
            Coder aes;
            aes.method = method::aes;
            aes.props = aes_props_bytes(p);
            f.coders = {aes, lz};
            f.bind_pairs = {{1, 0}};  // LZMA2 reads what AES gives
            f.packed_streams = {0};
            f.unpack_sizes = {lzma2_out, plain_size};
        } else {
            f.coders = {lz};
            f.packed_streams = {0};
            f.unpack_sizes = {plain_size};
        }
        return f;
    }

    Status begin_folder() {
        coded = 0;
        packed = 0;
        pending.clear();
        if (encrypt) {
            VARLO_CHECK(fill_random(iv));
            cipher.emplace(AesCbc::encryptor(key.span(), iv));
        }
        return {};
    }

    Status put(std::span<const std::uint8_t> bytes) {
        coded += bytes.size();
        if (!encrypt) {
            packed += bytes.size();
            return out.write(bytes);
        }
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        const std::size_t whole = pending.size() - pending.size() % AES_BLOCK;
        if (whole == 0) return {};
        cipher->update(std::span(pending).first(whole));
        VARLO_CHECK(out.write(std::span<const std::uint8_t>(pending).first(whole)));
        packed += whole;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
        return {};
    }

    // Ends the LZMA2 stream and pads the last AES block with zeros.
    Status end_folder() {
        static constexpr std::uint8_t END[1] = {LZMA2_END};
        VARLO_CHECK(put(END));
        if (encrypt && !pending.empty()) {
            pending.resize(AES_BLOCK, 0);
            cipher->update(pending);
            VARLO_CHECK(out.write(pending));
            packed += pending.size();
            pending.clear();
        }
        cipher.reset();
        pack_pos += packed;
        return {};
    }
};

Writer::Writer(std::unique_ptr<State> state) : s_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

std::uint32_t Writer::preset() const { return s_->preset; }

Result<Writer> Writer::create(Output& out, const WriteOptions& options) {
    if (options.preset > 9) return CoreError::invalid_input("7z: nieznany poziom kompresji");
    if (options.kdf_power > AES_MAX_POWER) return CoreError::invalid_input("7z: za dużo rund klucza");
    auto s = std::make_unique<State>(out);
    s->preset = options.preset;
    s->lzma2_props = Lzma2RunEncoder(options.preset).props_byte();
    if (options.password && !options.password->empty()) {
        VARLO_TRY(SecretBuffer utf16, password_utf16le(options.password->span()));
        s->encrypt = true;
        s->encrypt_header = options.encrypt_header;
        s->kdf_power = options.kdf_power;
        s->salt.resize(16);
        VARLO_CHECK(fill_random(s->salt));
        // One key for the archive; each folder gets its own IV.
        s->key = derive_aes_key(utf16.span(), s->kdf_power, s->salt);
    }
    const std::array<std::uint8_t, SIGNATURE_HEADER_SIZE> placeholder{};
    VARLO_CHECK(out.write(placeholder));
    return Writer(std::move(s));
}

namespace {
detail::WriteEntry entry_of(const NewEntry& e) {
    detail::WriteEntry w;
    w.name = e.name;
    w.ctime = e.ctime;
    w.atime = e.atime;
    w.mtime = e.mtime;
    w.attributes = e.attributes;
    return w;
}
}  // namespace

Status Writer::add_directory(const NewEntry& entry) {
    if (s_->in_file || s_->finished) internal_error("7z: zapis poza kolejnością");
    detail::WriteEntry w = entry_of(entry);
    w.is_dir = true;
    // Readers that go by the attributes alone (py7zr) need the folder bit to
    // make a folder rather than an empty file of that name.
    w.attributes = w.attributes.value_or(0) | FILE_ATTRIBUTE_DIRECTORY;
    s_->entries.push_back(std::move(w));
    return {};
}

Status Writer::begin_file(const NewEntry& entry) {
    if (s_->in_file || s_->finished) internal_error("7z: zapis poza kolejnością");
    detail::WriteEntry w = entry_of(entry);
    w.attributes = w.attributes.value_or(platform::FILE_ATTRIBUTE_ARCHIVE);
    s_->entries.push_back(std::move(w));
    s_->in_file = true;
    return s_->begin_folder();
}

Status Writer::write_run(std::span<const std::uint8_t> run) {
    if (!s_->in_file) internal_error("7z: zapis poza kolejnością");
    return s_->put(run);
}

Status Writer::end_file(std::uint64_t size, std::uint32_t crc) {
    State& s = *s_;
    if (!s.in_file) internal_error("7z: zapis poza kolejnością");
    s.in_file = false;
    if (size == 0) {
        // Nothing was compressed: an empty file, stored without a folder.
        if (s.coded != 0) internal_error("7z: dane pustego pliku");
        s.cipher.reset();
        return {};
    }
    VARLO_CHECK(s.end_folder());
    detail::WriteFolder f = s.folder_for(s.coded, size, s.lzma2_props);
    f.pack_size = s.packed;
    s.folders.push_back(std::move(f));
    detail::WriteEntry& e = s.entries.back();
    e.has_stream = true;
    e.size = size;
    e.crc = crc;
    return {};
}

Status Writer::add_file(const NewEntry& entry, ByteReader& data, Lzma2RunEncoder& encoder) {
    VARLO_CHECK(begin_file(entry));
    std::vector<std::uint8_t> block(static_cast<std::size_t>(run_size(s_->preset)));
    std::vector<std::uint8_t> run;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    for (;;) {
        VARLO_TRY(std::size_t got, read_full(data, block));
        if (got == 0) break;
        const auto part = std::span<const std::uint8_t>(block).first(got);
        crc = crc32_update(crc, part);
        size += got;
        run.clear();
        VARLO_CHECK(encoder.encode_run(part, run));
        VARLO_CHECK(write_run(run));
        if (got < block.size()) break;
    }
    return end_file(size, crc);
}

Status Writer::finish() {
    State& s = *s_;
    if (s.in_file || s.finished) internal_error("7z: zapis poza kolejnością");
    s.finished = true;
    std::array<std::uint8_t, SIGNATURE_HEADER_SIZE> sig{};
    std::copy(SIGNATURE.begin(), SIGNATURE.end(), sig.begin());
    sig[SIG_VERSION_MAJOR] = 0;
    sig[SIG_VERSION_MINOR] = 4;
    std::uint64_t next_offset = 0;
    std::uint64_t next_size = 0;
    std::uint32_t next_crc = 0;
    if (!s.entries.empty()) {
        const std::vector<std::uint8_t> header = detail::write_header(s.folders, s.entries);
        const std::uint32_t header_crc = crc32_update(0, header);
        const std::uint64_t header_pack_pos = s.pack_pos;
        detail::WriteFolder f;
        if (s.encrypt && s.encrypt_header) {
            // The header goes through the data's coders: nothing, not even
            // the number of entries, shows without the password.
            // The header is small: its dictionary (and encoder) need not be the data's.
            Lzma2RunEncoder encoder(s.preset, header.size());
            std::vector<std::uint8_t> run;
            VARLO_CHECK(encoder.encode_run(header, run));
            VARLO_CHECK(s.begin_folder());
            VARLO_CHECK(s.put(run));
            VARLO_CHECK(s.end_folder());
            f = s.folder_for(s.coded, header.size(), encoder.props_byte());
            f.pack_size = s.packed;
        } else {
            std::array<std::uint8_t, 5> props{};
            VARLO_TRY(std::vector<std::uint8_t> packed, lzma_encode(header, props));
            VARLO_CHECK(s.out.write(packed));
            s.pack_pos += packed.size();
            Coder lz;
            lz.method = method::lzma;
            lz.props.assign(props.begin(), props.end());
            f.coders = {lz};
            f.packed_streams = {0};
            f.unpack_sizes = {header.size()};
            f.pack_size = packed.size();
        }
        f.crc = header_crc;
        const std::vector<std::uint8_t> info = detail::write_encoded_header(header_pack_pos, f);
        next_offset = s.pack_pos;
        next_size = info.size();
        next_crc = crc32_update(0, info);
        VARLO_CHECK(s.out.write(info));
    }
    put_u64(&sig[SIG_NEXT_OFFSET], next_offset);
    put_u64(&sig[SIG_NEXT_SIZE], next_size);
    put_u32(&sig[SIG_NEXT_CRC], next_crc);
    put_u32(&sig[SIG_START_CRC], crc32_update(0, std::span(sig).subspan(SIG_NEXT_OFFSET)));
    return s.out.write_at(0, sig);
}

// ---------------------------------------------------------------------------

namespace {

// What the in-order side needs to know of each block, by its index.
struct Tag {
    std::size_t item = 0;
    bool first = false;
    bool last = false;
    std::uint64_t size = 0;  // of the whole file, on its last block
    std::uint32_t crc = 0;
};

// The tags of the blocks sent, added by the producer and read in order.
class Tags {
public:
    void add(const Tag& t) {
        std::lock_guard lock(m_);
        tags_.push_back(t);
    }
    Tag at(std::uint64_t index) {
        std::lock_guard lock(m_);
        return tags_[static_cast<std::size_t>(index)];
    }

private:
    std::mutex m_;
    std::deque<Tag> tags_;
};

// The pipeline's plan for the inputs at a preset: runs of run_size(), no
// more workers than there are runs, within shared_run_memory().
PipelinePlan plan_runs(const std::vector<PackInput>& inputs, std::uint32_t preset,
                       std::uint64_t threads, const Lzma2RunEncoder& sizing) {
    const std::uint64_t block = run_size(preset);
    std::uint64_t jobs = 0;
    std::uint64_t longest = 0;  // run, as the inputs' sizes say
    for (const auto& in : inputs) {
        jobs += in.is_dir || in.size == 0 ? 1 : (in.size + block - 1) / block;
        if (!in.is_dir) longest = std::max(longest, std::min(in.size, block));
    }
    // Each worker holds its encoder beside its blocks in flight, both no
    // larger than the longest run needs.
    const std::uint64_t encoder_memory = sizing.memory_usage(longest);
    PipelinePlan plan =
        plan_pipeline(threads, PipelineCost{std::max<std::uint64_t>(longest, 1), encoder_memory});
    plan.workers = std::clamp<std::uint64_t>(jobs, 1, plan.workers);
    plan.block_size = block;
    // The run's bound covers its blocks and outputs and, reserved with each
    // block, what the block's work takes beside them: its encoder's memory
    // (which follows the run's size, ten times it and more at the high
    // presets) and the room it compresses into, no larger than the block.
    plan.memory = shared_run_memory(preset);
    return plan;
}

// What a run's work takes beside its block, reserved with it: its encoder's
// memory and the room it compresses into.
std::uint64_t work_memory(const Lzma2RunEncoder& sizing, std::uint64_t run) {
    return sizing.run_memory(run) + run;
}

// Reads input `i` into runs of `block` bytes and sends them, each with its tag.
Status send_file(BlockSender& sender, std::size_t i, ByteReader& data, std::uint64_t listed_size,
                 std::uint64_t block, const Lzma2RunEncoder& sizing, Tags& tags) {
    // One block is read ahead, so the last block of the file is known as such.
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    struct Read {
        BlockBuffer bytes;
        Reservation reserved;
    };
    const auto read_block = [&]() -> Result<Read> {
        const std::uint64_t expected = std::min<std::uint64_t>(
            block, std::max<std::uint64_t>(listed_size - std::min(listed_size, size), 65536));
        VARLO_TRY(Reservation reserved, sender.reserve(work_memory(sizing, expected)));
        // One byte more than expected shows the file's end without
        // growing the block.
        BlockBuffer b = sender.buffer(static_cast<std::size_t>(std::min(block, expected + 1)));
        std::size_t filled = 0;
        for (;;) {
            VARLO_TRY(std::size_t got, read_full(data, std::span(b).subspan(filled)));
            filled += got;
            if (filled < b.size() || filled == block) break;
            b.resize(std::min<std::size_t>(block, b.size() * 2));  // larger than it said
        }
        b.resize(filled);
        crc = crc32_update(crc, b);
        size += filled;
        return Read{std::move(b), std::move(reserved)};
    };
    VARLO_TRY(Read current, read_block());
    bool first = true;
    for (;;) {
        Read next;
        if (current.bytes.size() == block) {
            VARLO_TRY(next, read_block());
        }
        const bool last = next.bytes.empty();
        tags.add({i, first, last, last ? size : 0, last ? crc : 0});
        VARLO_CHECK(
            sender.send_block(std::move(current.bytes), 0, {}, std::move(current.reserved)));
        if (last) break;
        current = std::move(next);
        first = false;
    }
    return {};
}

// The workers: each compresses the runs it gets with an encoder of its own.
BlockWorkerFactory run_encoders(std::uint32_t preset, const Lzma2RunEncoder& sizing) {
    // The memory an encoder keeps between runs: that of the smallest runs.
    const std::uint64_t kept_encoder = sizing.memory_usage(0);
    return [preset, kept_encoder]() -> Result<BlockWorker> {
        // The encoder's memory is taken at its first run, not before: a
        // worker that never gets a block costs nothing.
        auto encoder = std::make_shared<Lzma2RunEncoder>(preset);
        return BlockWorker([encoder, kept_encoder](BlockJob& job) -> Result<BlockOutput> {
            BlockOutput out;
            out.raw_len = job.data.size();
            if (job.data.empty()) return out;
            {
                // The room grows with what the run compresses to, within
                // what was reserved for it.
                BlockBuffer room;
                VARLO_CHECK(encoder->encode_run(job.data, room));
                // A larger run's encoder memory was its own, reserved with
                // its block: it goes when the run is done, not with the worker.
                if (encoder->memory_usage(job.data.size()) > kept_encoder)
                    encoder->release_memory();
                // Handed on in a buffer of the run, counted while it waits
                // for its turn, at what the run compressed to.
                out.bytes = job.buffer(room.size());
                std::copy(room.begin(), room.end(), out.bytes.begin());
            }
            return out;
        });
    };
}

}  // namespace

Result<std::uint64_t> pack_files(Writer& writer, const std::vector<PackInput>& inputs,
                                 std::uint64_t threads, const CancelFlag& cancel,
                                 const std::function<void(std::size_t index)>& item_done) {
    const std::uint32_t preset = writer.preset();
    const Lzma2RunEncoder sizing(preset);
    const PipelinePlan plan = plan_runs(inputs, preset, threads, sizing);
    const std::uint64_t block = plan.block_size;
    // Each run's encoder memory is freed as the run is done: it goes back to
    // the system then, not to a heap that keeps it outside the bound.
    std::optional<platform::ReturnFreedMemory> return_freed;
    if (plan.memory > 0) return_freed.emplace();

    Tags tags;
    const auto producer = [&](BlockSender& sender) -> Status {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (sender.cancel_requested()) return CoreError::cancelled();
            const PackInput& in = inputs[i];
            if (in.is_dir) {
                tags.add({i, true, true, 0, 0});
                VARLO_CHECK(sender.send_block({}));
                continue;
            }
            VARLO_TRY(std::unique_ptr<ByteReader> data, in.open());
            if (!data) continue;  // gone: no entry at all
            VARLO_CHECK(send_file(sender, i, *data, in.size, block, sizing, tags));
        }
        return {};
    };

    const InOrderAction in_order = [&](std::uint64_t index, BlockOutput& output) -> Status {
        const Tag tag = tags.at(index);
        const PackInput& in = inputs[tag.item];
        if (in.is_dir) {
            VARLO_CHECK(writer.add_directory(in.entry));
        } else {
            if (tag.first) VARLO_CHECK(writer.begin_file(in.entry));
            if (!output.bytes.empty()) VARLO_CHECK(writer.write_run(output.bytes));
            if (!tag.last) return {};
            VARLO_CHECK(writer.end_file(tag.size, tag.crc));
        }
        if (item_done) item_done(tag.item);
        return {};
    };

    VARLO_CHECK(run_pipeline(plan, cancel, producer, run_encoders(preset, sizing), in_order));
    return plan.workers;
}

}  // namespace varlo::sevenz
