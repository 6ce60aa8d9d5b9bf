// Which vector instructions the row codec's kernels use. The library is
// built for the baseline of its target (SSE2 on x86-64); kernels for wider
// vectors are compiled function by function for their instruction set and
// chosen at run time, once per row, when the CPU has it. Every level gives
// the same bits: the levels differ only in how many values one instruction
// handles, never in the arithmetic.
#pragma once

#include <cstdint>

#include "platform.hpp"

// The AVX2 kernels: GCC and Clang compile them with a target attribute (the
// rest of the file stays baseline), MSVC needs nothing to emit them. A kernel
// that calls shared code is also flattened, so that what it calls is
// compiled into it with its instruction set.
#if defined(TESSERA_SSE2) && (defined(__GNUC__) || defined(__clang__))
#define TESSERA_AVX2 1
#define TESSERA_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))
#define TESSERA_TARGET_AVX2_FLAT __attribute__((target("avx2,bmi,bmi2,popcnt"), flatten))
#elif defined(TESSERA_SSE2) && defined(_MSC_VER)
#define TESSERA_AVX2 1
#define TESSERA_TARGET_AVX2
#define TESSERA_TARGET_AVX2_FLAT
#endif

namespace tessera {

// Ordered: a level includes the ones below it.
enum class SimdLevel : std::uint8_t { scalar, sse2, avx2 };

// The best level this build and this CPU support: avx2 needs the CPU's
// AVX2, BMI1, BMI2 and POPCNT and the operating system's saving of the wide
// registers.
[[nodiscard]] SimdLevel supported_simd_level();

// The level the kernels use: the supported one, or a lower one named by the
// environment variable TESSERA_SIMD ("scalar", "sse2" or "avx2"; read once,
// on first use), or whatever set_simd_level chose last.
[[nodiscard]] SimdLevel simd_level();

// Makes the kernels use `level`, or the supported level if that is lower;
// returns the level now in use. For tests and benchmarks, which run every
// path on one machine; rows being encoded or decoded meanwhile on other
// threads finish at whichever level they started with.
SimdLevel set_simd_level(SimdLevel level);

// "scalar", "sse2" or "avx2".
[[nodiscard]] const char* simd_level_name(SimdLevel level);

}  // namespace tessera
