/*
 * Finds which instruction sets the processor offers and the OS saves registers for, and guards
 * kernels with the result. cpu_features subtracts the environment cap, while tier_supported and
 * require_tier compare against uncapped detection, so a tier the cap removed can still be run on
 * request. These three keep their answer in function-local statics, filled once on first use even
 * with several threads; later changes to the environment variable go unseen.
 */
#include "base/cpu.hpp"

#include "base/limits.hpp"

#include <cpuid.h>

#include <cstdlib>

namespace tarnel {

namespace {

std::uint64_t read_xcr0() {
    std::uint32_t eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

}  // namespace

FeatureSet detect_cpu_features() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
    const bool osxsave = ecx & (1u << 27);
    const bool avx = ecx & (1u << 28);
    const bool fma = ecx & (1u << 12);
    const bool f16c = ecx & (1u << 29);
    // Must stay ahead of read_xcr0: xgetbv raises an invalid-opcode fault when the OS has not
    // enabled OSXSAVE.
    if (!osxsave || !avx) return 0;

    const std::uint64_t xcr0 = read_xcr0();
    const bool ymm_state = (xcr0 & 0x6) == 0x6;     // SSE and AVX state
    const bool zmm_state = (xcr0 & 0xE6) == 0xE6;   // plus opmask, ZMM_Hi256, Hi16_ZMM
    if (!ymm_state) return 0;

    FeatureSet f = 0;
    if (fma) f |= kFma;
    if (f16c) f |= kF16c;
    // FMA and F16C come from leaf 1, so a processor without leaf 7 still reports those two.
    if (__get_cpuid_max(0, nullptr) < 7) return f;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);

    if (ebx & (1u << 5)) f |= kAvx2;
    if (zmm_state) {
        if (ebx & (1u << 16)) f |= kAvx512F;
        if (ebx & (1u << 17)) f |= kAvx512DQ;
        if (ebx & (1u << 30)) f |= kAvx512BW;
        if (ecx & (1u << 11)) f |= kAvx512Vnni;
        if (ecx & (1u << 14)) f |= kAvx512Vpopcntdq;
    }
    return f;
}

FeatureSet apply_feature_cap(FeatureSet features, std::string_view list) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        // For the last item comma is npos, and substr(0, npos) takes the whole rest. "avx512, foo"
        // gives avx512, then foo after trimming; names match exactly, so "avx512f" removes
        // nothing.
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item == "avx512") features &= ~kAvx512All;
        else if (item == "avx2") features &= ~(kAvx512All | kAvx2 | kFma | kF16c);
    }
    return features;
}

FeatureSet cpu_features() {
    static const FeatureSet cached = [] {
        const char* cap = std::getenv("TARNEL_DISABLE_CPU_FEATURES");
        return apply_feature_cap(detect_cpu_features(), cap ? cap : "");
    }();
    return cached;
}

std::string feature_names(FeatureSet f) {
    static constexpr struct { Feature bit; const char* name; } names[] = {
        {kAvx2, "avx2"},         {kFma, "fma"},         {kAvx512F, "avx512f"},
        {kAvx512BW, "avx512bw"}, {kAvx512DQ, "avx512dq"}, {kAvx512Vpopcntdq, "avx512vpopcntdq"},
        {kAvx512Vnni, "avx512vnni"}, {kF16c, "f16c"},
    };
    std::string out;
    for (const auto& n : names) {
        if (!(f & n.bit)) continue;
        if (!out.empty()) out += ',';
        out += n.name;
    }
    return out.empty() ? "none" : out;
}

bool tier_supported(const Tier& tier) {
    static const FeatureSet have = detect_cpu_features();
    return has_all(have, tier.mask);
}

void require_tier(const Tier& tier) {
    static const FeatureSet have = detect_cpu_features();
    if (has_all(have, tier.mask)) [[likely]] return;
    // mask & ~have leaves just the bits the tier wants and the processor lacks, so the message
    // names those alone.
    fail_assert(cat("tarnel: the ", tier.name, " kernels need CPU features this processor lacks (",
                    feature_names(tier.mask & ~have), ")"));
}

void require_tier_of(const Tier* tiers, std::size_t n, std::size_t i) {
    TARNEL_ASSERT(i < n, cat("internal error: no tier ", i, " in a table of ", n));
    require_tier(tiers[i]);
}

}  // namespace tarnel
