// The platform layer: overflow checks with and without the compiler's
// builtin, UTF-16 paths for Windows' wide calls, aligned blocks released by
// their own call, error texts, and files whose names are not ASCII and
// whose bytes include newlines, written and read back unchanged.
#include "platform.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sink.hpp"
#include "source.hpp"
#include "support.hpp"

namespace tessera {
namespace {

using test::Bytes;

TEST(Platform, MultiplyOverflowsWithAndWithoutTheBuiltin) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
    const struct {
        std::uint64_t a, b;
        bool overflows;
    } cases[] = {
        {0, kMax, false},     {kMax, 0, false},          {kMax, 1, false},       {1, kMax, false},
        {k32 - 1, k32 + 1, false},  // 2^64 - 1, the largest product
        {k32, k32, true},     {kMax, 2, true},           {3, kMax / 3 + 1, true}, {kMax, kMax, true},
        {65535ull * 65535ull, 255, false},  // the largest matrix a header can announce
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " * " + std::to_string(c.b));
        std::uint64_t builtin = 0;
        std::uint64_t wrapping = 0;
        EXPECT_EQ(multiply_overflows(c.a, c.b, &builtin), c.overflows);
        EXPECT_EQ(detail::multiply_overflows_wrapping(c.a, c.b, &wrapping), c.overflows);
        EXPECT_EQ(builtin, c.a * c.b);  // the wrapped product either way
        EXPECT_EQ(wrapping, c.a * c.b);
    }
    // size_t is 32 bits on some targets: the width of the type decides.
    std::uint32_t narrow = 0;
    EXPECT_TRUE(detail::multiply_overflows_wrapping(std::uint32_t{65536}, std::uint32_t{65536}, &narrow));
    EXPECT_FALSE(detail::multiply_overflows_wrapping(std::uint32_t{65535}, std::uint32_t{65537}, &narrow));
    EXPECT_EQ(narrow, 0xFFFFFFFFu);
}

TEST(Platform, Utf16PathKeepsEveryCharacterAndLoneSurrogates) {
    const struct {
        const char* utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"C:\\data\\trips.mat", u"C:\\data\\trips.mat"},
        {"Z\xC3\xBCrich", u"Z\u00FCrich"},                  // two bytes
        {"\xE6\x9D\xB1\xE4\xBA\xAC", u"\u6771\u4EAC"},     // three bytes
        {"\xF0\x9F\x98\x80.mat", u"\xD83D\xDE00.mat"},      // four bytes: a surrogate pair
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},              // U+10FFFF
        {"a\xED\xA0\x80z", std::u16string(u"a") + char16_t{0xD800} + u"z"},  // a lone surrogate
        {"\xED\xBF\xBF", std::u16string(1, char16_t{0xDFFF})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(utf16_path(c.utf8), std::optional<std::u16string>(c.utf16));
    }
    const char* const refused[] = {
        "\x80",              // a continuation byte first
        "ab\xC3",            // cut short
        "\xE6\x9D",          // cut short
        "\xC0\xAF",          // overlong
        "\xE0\x80\xAF",      // overlong
        "\xF0\x80\x80\xAF",  // overlong
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xFF",              // never in UTF-8
        "\xC3\x28",          // a lead byte without its continuation
    };
    for (const char* bytes : refused) {
        SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
        EXPECT_EQ(utf16_path(bytes), std::nullopt);
    }
}

TEST(Platform, AlignedBlocksAreAlignedAndReleasedByTheirOwnCall) {
    for (const std::size_t alignment : {std::size_t{64}, std::size_t{4096}, std::size_t{2} << 20}) {
        for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{5} << 20}) {
            SCOPED_TRACE(std::to_string(alignment) + " " + std::to_string(bytes));
            void* block = allocate_aligned(alignment, bytes);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u);
            if (bytes != 0) {
                std::memset(block, 0xAB, bytes);
                advise_huge_pages(block, bytes);  // only a hint, whatever the system
                EXPECT_EQ(static_cast<unsigned char*>(block)[bytes - 1], 0xAB);
            }
            free_aligned(block);
        }
    }
}

TEST(Platform, ErrorTextIsTheSystemsDescription) {
    for (const int errnum : {ENOENT, EACCES, ENOSPC, EISDIR, EINVAL}) {
        SCOPED_TRACE(errnum);
        EXPECT_EQ(os_error_text(errnum), std::strerror(errnum));
    }
}

// Bytes that text-mode files would change: newlines, carriage returns and
// the byte that ends a text file on Windows.
Bytes awkward_bytes() {
    Bytes out;
    for (int i = 0; i < 70000; ++i) out.push_back(static_cast<std::uint8_t>("\n\r\x1A\0ab"[i % 6]));
    return out;
}

std::filesystem::path native(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The core takes paths as UTF-8: a file it writes must carry that name for
// every other program, and a file another program named must open.
TEST(PlatformFile, NamesBeyondAsciiAndEveryByteRoundTrip) {
    const Bytes bytes = awkward_bytes();
    const std::string written = test::temp_path("Z\xC3\xBCrich_\xE6\x9D\xB1\xE4\xBA\xAC_\xF0\x9F\x98\x80.mat");
    {
        auto sink = Sink::open_file(written);
        ASSERT_TRUE(sink) << sink.error().message();
        ASSERT_TRUE(sink->write(bytes));
        ASSERT_TRUE(sink->flush());
    }
    EXPECT_TRUE(std::filesystem::exists(native(written)));
    EXPECT_EQ(std::filesystem::file_size(native(written)), bytes.size());

    const std::string other = test::temp_path("\xC3\x85lesund.mat");
    {
        std::ofstream out(native(other), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    for (const std::string& path : {written, other}) {
        SCOPED_TRACE(path);
        auto source = ByteSource::open_file(path);
        ASSERT_TRUE(source) << source.error().message();
        Bytes got(bytes.size());
        ASSERT_TRUE(source->read_exact(got.data(), got.size()));
        EXPECT_EQ(got, bytes);
        auto more = source->has_more();
        ASSERT_TRUE(more);
        EXPECT_FALSE(*more);
    }
    std::filesystem::remove(native(written));
    std::filesystem::remove(native(other));
}

// Windows: a name that is not UTF-8 names no file; refused, never guessed
// at. (POSIX file names are bytes, whatever they hold.)
#if defined(_WIN32)
TEST(PlatformFile, NameThatIsNotUtf8IsRefused) {
    auto source = ByteSource::open_file(test::temp_path("bad\xFF.mat"));
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().os_errnum(), EINVAL);
    auto sink = Sink::open_file(test::temp_path("bad\xC3.mat"));
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error().os_errnum(), EINVAL);
}
#endif

}  // namespace
}  // namespace tessera
