/*
 * Runs the processor's cpuid and xgetbv instructions on x86; elsewhere the shared source reports
 * itself unavailable.
 */
#include "core/base/cpuid.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace varlo::platform {

namespace {
class NativeCpuid final : public CpuidSource {
public:
#if defined(__x86_64__) || defined(__i386__)
    bool available() const override { return true; }
    CpuidRegs cpuid(std::uint32_t leaf, std::uint32_t subleaf) const override {
        CpuidRegs r;
        __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
        return r;
    }
    // Faults as an illegal instruction unless the system enabled XSAVE: check OSXSAVE (leaf 1, ECX
    // bit 27) first.
    std::uint64_t xgetbv(std::uint32_t index) const override {
        std::uint32_t lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
        // Widened before the shift, as shifting 32 bits by 32 is undefined; hi 1, lo 7 give
        // 0x100000007.
        return (static_cast<std::uint64_t>(hi) << 32) | lo;
    }
#else
    bool available() const override { return false; }
    CpuidRegs cpuid(std::uint32_t, std::uint32_t) const override { return {}; }
    std::uint64_t xgetbv(std::uint32_t) const override { return 0; }
#endif
};
}  // namespace

const CpuidSource& native_cpuid() {
    // Built once, on the first call, even when threads race.
    static const NativeCpuid source;
    return source;
}

}  // namespace varlo::platform
