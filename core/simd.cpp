// Run-time choice of the codec kernels' vector level: what the CPU reports,
// capped by TESSERA_SIMD or by set_simd_level.
#include "simd.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(TESSERA_AVX2) && defined(_MSC_VER) && !defined(__clang__)
#include <immintrin.h>
#include <intrin.h>
#endif

namespace tessera {
namespace {

#if defined(TESSERA_SSE2)
bool cpu_has_avx2() {
#if defined(TESSERA_AVX2) && (defined(__GNUC__) || defined(__clang__))
    // The compiler's runtime checks the operating system's register saving
    // (XGETBV) before it reports AVX and AVX2.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt");
#elif defined(TESSERA_AVX2) && defined(_MSC_VER)
    int regs[4] = {};
    __cpuid(regs, 0);
    if (regs[0] < 7) return false;
    __cpuid(regs, 1);
    const bool osxsave = (regs[2] & (1 << 27)) != 0;
    const bool popcnt = (regs[2] & (1 << 23)) != 0;
    if (!osxsave || !popcnt) return false;
    // XMM and YMM state both saved by the operating system.
    if ((_xgetbv(0) & 0x6) != 0x6) return false;
    __cpuidex(regs, 7, 0);
    const bool avx2 = (regs[1] & (1 << 5)) != 0;
    const bool bmi1 = (regs[1] & (1 << 3)) != 0;
    const bool bmi2 = (regs[1] & (1 << 8)) != 0;
    return avx2 && bmi1 && bmi2;
#else
    return false;
#endif
}
#endif

SimdLevel detect() {
#if defined(TESSERA_SSE2)
    return cpu_has_avx2() ? SimdLevel::avx2 : SimdLevel::sse2;
#else
    return SimdLevel::scalar;
#endif
}

SimdLevel from_environment(SimdLevel supported) {
    const char* value = std::getenv("TESSERA_SIMD");
    if (value == nullptr) return supported;
    for (const SimdLevel level : {SimdLevel::scalar, SimdLevel::sse2, SimdLevel::avx2}) {
        if (std::strcmp(value, simd_level_name(level)) == 0) return level < supported ? level : supported;
    }
    return supported;  // an unknown name changes nothing
}

constexpr std::uint8_t kUnset = 0xFF;
std::atomic<std::uint8_t> g_level{kUnset};

}  // namespace

SimdLevel supported_simd_level() {
    static const SimdLevel supported = detect();
    return supported;
}

SimdLevel simd_level() {
    std::uint8_t level = g_level.load(std::memory_order_relaxed);
    if (level == kUnset) [[unlikely]] {
        // Threads that race here compute the same value.
        static const SimdLevel initial = from_environment(supported_simd_level());
        level = static_cast<std::uint8_t>(initial);
        std::uint8_t expected = kUnset;
        if (!g_level.compare_exchange_strong(expected, level, std::memory_order_relaxed)) level = expected;
    }
    return static_cast<SimdLevel>(level);
}

SimdLevel set_simd_level(SimdLevel level) {
    const SimdLevel supported = supported_simd_level();
    const SimdLevel chosen = level < supported ? level : supported;
    g_level.store(static_cast<std::uint8_t>(chosen), std::memory_order_relaxed);
    return chosen;
}

const char* simd_level_name(SimdLevel level) {
    switch (level) {
        case SimdLevel::scalar: return "scalar";
        case SimdLevel::sse2: return "sse2";
        case SimdLevel::avx2: return "avx2";
    }
    return "scalar";
}

}  // namespace tessera
