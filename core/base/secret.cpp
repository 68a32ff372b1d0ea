#include "core/base/secret.h"
#include "core/base/secret_seam.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/memory.h"
#include "core/base/random.h"

namespace varlo {

std::atomic<seam::RandomSource> seam::random_source{nullptr};

namespace {

// The memory of every secret. Secrets are small, so many share a page, and
// locking works on whole pages: a page is locked when the first secret on it
// asks and unlocked only when the last one on it lets go, so releasing one
// secret never unlocks its neighbours. The pages come from chunks of their
// own, apart from the heap, so a locked page holds secrets and nothing else.
class SecretArena {
public:
    static constexpr std::size_t UNIT = 16;
    static constexpr std::size_t CHUNK_PAGES = 16;

    // Zero-filled storage of `len` bytes (len > 0), or null.
    std::uint8_t* allocate(std::size_t len) {
        std::lock_guard lock(m_);
        const std::size_t page = platform::page_size();
        const std::size_t chunk_bytes = CHUNK_PAGES * page;
        if (len > chunk_bytes / 2) {
            // A large secret takes pages of its own.
            Chunk* c = add_chunk((len + page - 1) / page * page, false);
            if (!c) return nullptr;
            c->used_units = 1;
            return c->base;
        }
        const std::size_t units = (len + UNIT - 1) / UNIT;
        for (auto& c : chunks_)
            if (c->shared)
                if (std::uint8_t* p = take(*c, units)) return p;
        Chunk* c = add_chunk(chunk_bytes, true);
        return c ? take(*c, units) : nullptr;
    }

    // Gives the storage back; its bytes must already be zero.
    void free(std::uint8_t* p, std::size_t len) {
        std::lock_guard lock(m_);
        const auto it = std::find_if(chunks_.begin(), chunks_.end(),
                                     [&](const auto& c) { return c->contains(p); });
        if (it == chunks_.end()) internal_error("sekret spoza obszaru sekretów");
        Chunk& c = **it;
        if (c.shared) {
            const std::size_t first = static_cast<std::size_t>(p - c.base) / UNIT;
            const std::size_t units = (len + UNIT - 1) / UNIT;
            for (std::size_t i = first; i < first + units; ++i) c.used[i] = false;
            c.used_units -= units;
        } else {
            c.used_units = 0;
        }
        // An empty chunk goes back to the system, except the last shared one.
        const bool last_shared =
            c.shared && std::count_if(chunks_.begin(), chunks_.end(),
                                      [](const auto& x) { return x->shared; }) == 1;
        if (c.used_units == 0 && !last_shared) {
            platform::unmap_pages(c.base, c.size);
            chunks_.erase(it);
        }
    }

    // Counts the secret at [p, p+len) among the holders of its pages' lock,
    // locking each page it is the first to hold; true when all are locked.
    bool hold(std::uint8_t* p, std::size_t len) {
        std::lock_guard lock(m_);
        Chunk& c = chunk_of(p);
        const std::size_t page = platform::page_size();
        bool all = true;
        for (std::size_t i = first_page(c, p); i <= last_page(c, p, len); ++i) {
            // A page whose lock was refused before is asked again.
            if (c.holders[i]++ == 0 || !c.locked[i])
                c.locked[i] = platform::lock_memory(c.base + i * page, page);
            all = all && c.locked[i];
        }
        return all;
    }

    // Ends a hold; a page nobody holds any longer is unlocked.
    void let_go(std::uint8_t* p, std::size_t len) {
        std::lock_guard lock(m_);
        Chunk& c = chunk_of(p);
        const std::size_t page = platform::page_size();
        for (std::size_t i = first_page(c, p); i <= last_page(c, p, len); ++i) {
            if (--c.holders[i] == 0 && c.locked[i]) {
                platform::unlock_memory(c.base + i * page, page);
                c.locked[i] = false;
            }
        }
    }

private:
    struct Chunk {
        std::uint8_t* base = nullptr;
        std::size_t size = 0;    // whole pages
        bool shared = false;     // small secrets side by side, or one large one
        std::vector<bool> used;  // per unit of a shared chunk
        std::size_t used_units = 0;
        std::vector<std::uint32_t> holders;  // per page
        std::vector<bool> locked;            // per page
        bool contains(const std::uint8_t* p) const { return p >= base && p < base + size; }
    };

    Chunk* add_chunk(std::size_t size, bool shared) {
        auto* base = static_cast<std::uint8_t*>(platform::map_pages(size));
        if (!base) return nullptr;
        auto c = std::make_unique<Chunk>();
        c->base = base;
        c->size = size;
        c->shared = shared;
        if (shared) c->used.assign(size / UNIT, false);
        c->holders.assign(size / platform::page_size(), 0);
        c->locked.assign(size / platform::page_size(), false);
        chunks_.push_back(std::move(c));
        return chunks_.back().get();
    }

    // The first run of `units` free units of a shared chunk, taken.
    static std::uint8_t* take(Chunk& c, std::size_t units) {
        std::size_t run = 0;
        for (std::size_t i = 0; i < c.used.size(); ++i) {
            run = c.used[i] ? 0 : run + 1;
            if (run < units) continue;
            const std::size_t first = i + 1 - units;
            for (std::size_t k = first; k <= i; ++k) c.used[k] = true;
            c.used_units += units;
            return c.base + first * UNIT;
        }
        return nullptr;
    }

    Chunk& chunk_of(const std::uint8_t* p) {
        for (auto& c : chunks_)
            if (c->contains(p)) return *c;
        internal_error("sekret spoza obszaru sekretów");
    }
    static std::size_t first_page(const Chunk& c, const std::uint8_t* p) {
        return static_cast<std::size_t>(p - c.base) / platform::page_size();
    }
    static std::size_t last_page(const Chunk& c, const std::uint8_t* p, std::size_t len) {
        return static_cast<std::size_t>(p + len - 1 - c.base) / platform::page_size();
    }

    std::mutex m_;
    std::vector<std::unique_ptr<Chunk>> chunks_;
};

// Never destroyed: secrets released while the process ends still find it.
SecretArena& arena() {
    static auto* a = new SecretArena();
    return *a;
}

}  // namespace

SecretBuffer SecretBuffer::zeroed(std::size_t len) {
    SecretBuffer b;
    if (len == 0) return b;
    if (len > static_cast<std::size_t>(INT64_MAX)) internal_error("bufor sekretu za duży");
    b.ptr_ = arena().allocate(len);
    if (!b.ptr_) internal_error("brak pamięci");
    b.len_ = len;
    b.locked_ = arena().hold(b.ptr_, len);
    b.held_ = true;
    return b;
}

SecretBuffer SecretBuffer::from_slice(std::span<const std::uint8_t> bytes) {
    SecretBuffer b = zeroed(bytes.size());
    if (!bytes.empty()) std::memcpy(b.ptr_, bytes.data(), bytes.size());
    return b;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& o) noexcept {
    if (this != &o) {
        release();
        ptr_ = std::exchange(o.ptr_, nullptr);
        len_ = std::exchange(o.len_, 0);
        locked_ = std::exchange(o.locked_, false);
        held_ = std::exchange(o.held_, false);
    }
    return *this;
}

void SecretBuffer::wipe() {
    if (len_ == 0) return;
    platform::secure_zero(ptr_, len_);
    if (held_) {
        arena().let_go(ptr_, len_);
        held_ = false;
        locked_ = false;
    }
}

void SecretBuffer::release() {
    if (len_ == 0) return;
    wipe();
    arena().free(ptr_, len_);
    ptr_ = nullptr;
    len_ = 0;
}

CoreError random_error(std::uint32_t status) {
    return CoreError::invalid_input(
        fmt::format("Systemowy generator losowy zwrocil blad 0x{:08X}.", status));
}

Status fill_random(std::span<std::uint8_t> buf) {
    const seam::RandomSource source = seam::random_source.load();
    const std::uint32_t st =
        source ? source(buf.data(), buf.size()) : platform::system_random(buf.data(), buf.size());
    if (st != 0) return random_error(st);
    return {};
}

}  // namespace varlo
