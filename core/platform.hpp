// What differs between compilers and operating systems, in one place:
// whether SSE2 intrinsics may be used, overflow-checked products, prefetch
// hints, aligned memory, huge-page advice, error texts, and the file calls
// under ByteSource and Sink. Everything else in the core is plain C++23.
//
// Files are C runtime descriptors on every system and failures are errno
// values, so an error reads the same everywhere (ENOENT is "No such file or
// directory" on Windows too) and the callers need no branch of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

// x86-64 always has SSE2: GCC and Clang say so with __SSE2__, MSVC only
// through its target macro (which ARM64EC, emulating x64, defines as well).
#if defined(__SSE2__) || (defined(_M_X64) && !defined(_M_ARM64EC))
#define TESSERA_SSE2 1
#endif

#if defined(TESSERA_SSE2) && defined(_MSC_VER) && !defined(__clang__)
#include <xmmintrin.h>
#endif

namespace tessera {

namespace detail {
// The product's overflow test for compilers without a builtin: unsigned
// arithmetic wraps, and the division undoes the product only when it did not.
template <class T>
constexpr bool multiply_overflows_wrapping(T a, T b, T* product) {
    static_assert(std::is_unsigned_v<T> && sizeof(T) >= sizeof(unsigned),
                  "narrower types promote to int, where overflow is undefined");
    *product = a * b;
    return a != 0 && *product / a != b;
}
}  // namespace detail

// a * b into *product; true when the product does not fit T (then *product
// holds the wrapped value).
template <class T>
[[nodiscard]] constexpr bool multiply_overflows(T a, T b, T* product) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_mul_overflow(a, b, product);
#else
    return detail::multiply_overflows_wrapping(a, b, product);
#endif
}

// Asks for the cache line at `address` ahead of a read or a write. Only a
// hint: it never faults, wherever it points, and does nothing where the
// compiler offers no way to say it.
template <bool kForWrite>
inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address, kForWrite ? 1 : 0);
#elif defined(TESSERA_SSE2)
    _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#elif defined(_M_ARM64)
    __prefetch(address);
#else
    (void)address;
#endif
}

// `bytes` bytes aligned to `alignment` (a power of two, a multiple of the
// pointer size), or nullptr. Released with free_aligned only: Windows keeps
// aligned blocks apart from malloc's.
[[nodiscard]] void* allocate_aligned(std::size_t alignment, std::size_t bytes);
void free_aligned(void* block);

// Asks the kernel for transparent huge pages on the 2 MiB-aligned interior
// of a large block, where the system has them (Linux). Only a hint: refused
// or unknown, it changes nothing.
void advise_huge_pages(void* block, std::size_t bytes);

// The system's description of an errno value.
std::string os_error_text(int errnum);

// A path as UTF-16, for the wide-character file calls of Windows. The bytes
// are UTF-8, where a lone surrogate may appear in its three-byte form
// (Windows names may hold one, and Python encodes it so); anything else
// that is not UTF-8 gives nothing.
std::optional<std::u16string> utf16_path(std::string_view utf8);

// The file layer: one implementation per system, the only code that calls it
// for files. Every call retries while interrupted; counts are 64-bit on
// every system, larger requests being split where the system takes less.
namespace file {
// A descriptor, or -errno. Reading: read-only. Writing: created, or
// emptied when it holds bytes, mode 0666 before the umask. Neither is
// inherited by child processes; on Windows both are binary (no newline
// translation).
[[nodiscard]] int open_read(const std::string& path);
[[nodiscard]] int open_write(const std::string& path);
// The count moved (0 at the end of a read, possibly short), or -errno.
[[nodiscard]] std::int64_t read(int fd, std::uint8_t* dst, std::size_t n);
[[nodiscard]] std::int64_t write(int fd, const std::uint8_t* src, std::size_t n);
// Asks the system to start writing bytes [offset, offset + length) of a
// file to its device now rather than at the final flush, without waiting
// for them (Linux). Only a hint: it reports nothing, and does nothing where
// the system has no such call or the descriptor is not a file.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);
// Makes what was written to the file durable (fdatasync, or the system's
// equivalent); a failure is not reported (see Sink's flusher).
void flush(int fd);
// Releases the descriptor; a failure is not reported (see the callers).
void close(int fd);
}  // namespace file

}  // namespace tessera
