// The parts of the platform layer that are the same code on every system, or
// differ only by a call: aligned memory, huge-page advice, error texts and
// the UTF-16 form of a path (portable, so that it is tested everywhere).
#include "platform.hpp"

#include <cstdlib>
#include <cstring>

#include "utf8.hpp"

#if defined(_WIN32)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tessera {
namespace {

// strerror_r comes in two forms: the XSI one (macOS, musl, the BSDs) returns
// 0 and fills the buffer; the GNU one returns the text, which may be a
// static string rather than the buffer. Overloading on the result takes
// whichever the C library declares.
[[maybe_unused]] const char* strerror_text(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerror_text(const char* result, const char*) { return result; }

}  // namespace

void* allocate_aligned(std::size_t alignment, std::size_t bytes) {
#if defined(_WIN32)
    return _aligned_malloc(bytes != 0 ? bytes : 1, alignment);
#else
    void* block = nullptr;
    return posix_memalign(&block, alignment, bytes != 0 ? bytes : 1) == 0 ? block : nullptr;
#endif
}

void free_aligned(void* block) {
#if defined(_WIN32)
    _aligned_free(block);
#else
    std::free(block);
#endif
}

void advise_huge_pages([[maybe_unused]] void* block, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    if (bytes < 2 * kHugePage) return;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (start + bytes) & ~(kHugePage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

std::string os_error_text(int errnum) {
    char buffer[256] = {};
#if defined(_WIN32)
    const char* text = strerror_s(buffer, sizeof buffer, errnum) == 0 ? buffer : nullptr;
#else
    const char* text = strerror_text(strerror_r(errnum, buffer, sizeof buffer), buffer);
#endif
    if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(errnum);
    return text;
}

std::optional<std::u16string> utf16_path(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const std::uint8_t* const end = p + utf8.size();
    while (p != end) {
        const Utf8Step step = utf8_step(p, end);
        char32_t cp = step.code_point;
        std::size_t length = step.length;
        if (!step.valid) {
            // A lone surrogate's three-byte form (ED A0..BF 80..BF), which
            // strict UTF-8 refuses; anything else names no file.
            if (end - p < 3 || p[0] != 0xED || p[1] < 0xA0 || p[1] > 0xBF || (p[2] & 0xC0) != 0x80)
                return std::nullopt;
            cp = 0xD000u | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
            length = 3;
        }
        p += length;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

}  // namespace tessera
