// Raw processor identification: CPUID and XGETBV. Declared with the base,
// whose processor record (cpu_info) reads it; the platform layer
// implements it (core/platform/cpuid_posix.cpp).
#pragma once

#include <cstdint>

namespace varlo::platform {

struct CpuidRegs {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Source of CPUID and XGETBV answers; the real one asks the processor,
// tests hand in their own.
struct CpuidSource {
    virtual ~CpuidSource() = default;
    // False on a processor without CPUID (every feature is then false).
    virtual bool available() const = 0;
    virtual CpuidRegs cpuid(std::uint32_t leaf, std::uint32_t subleaf) const = 0;
    virtual std::uint64_t xgetbv(std::uint32_t index) const = 0;
};

const CpuidSource& native_cpuid();

}  // namespace varlo::platform
