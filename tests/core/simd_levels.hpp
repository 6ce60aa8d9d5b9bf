// The codec's vector levels for parametrised tests: every level the build
// knows, the ones this CPU lacks skipped, and a fixture that makes the
// kernels use the test's level for its duration.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "simd.hpp"

namespace tessera {
// Names the level in test output.
inline void PrintTo(SimdLevel level, std::ostream* os) { *os << simd_level_name(level); }
}  // namespace tessera

namespace tessera::test {

inline std::vector<SimdLevel> all_simd_levels() {
    return {SimdLevel::scalar, SimdLevel::sse2, SimdLevel::avx2};
}

inline std::string simd_level_label(const testing::TestParamInfo<SimdLevel>& info) {
    return simd_level_name(info.param);
}

// Skips the test when the CPU or the build lacks the level.
class AtSimdLevel : public testing::TestWithParam<SimdLevel> {
protected:
    void SetUp() override {
        if (GetParam() > supported_simd_level()) {
            GTEST_SKIP() << simd_level_name(GetParam()) << " is not supported here";
        }
        previous_ = simd_level();
        set_simd_level(GetParam());
    }
    void TearDown() override { set_simd_level(previous_); }

private:
    SimdLevel previous_ = SimdLevel::scalar;
};

}  // namespace tessera::test
