// ByteBuffer: a growable byte array for encoded payloads, record frames and
// in-memory output. Unlike std::vector it never zero-fills what it reserves,
// so appending on hot paths costs only the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

namespace tessera {

class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::size_t capacity) { reserve(capacity); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            capacity_ = std::exchange(o.capacity_, 0);
        }
        return *this;
    }
    ~ByteBuffer() { std::free(data_); }

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> view() const { return {data_, size_}; }

    void clear() { size_ = 0; }

    // Make room for `extra` more bytes in one step (at least doubling).
    void reserve_extra(std::size_t extra) {
        if (capacity_ - size_ < extra) [[unlikely]] grow(size_ + extra);
    }
    void reserve(std::size_t capacity) {
        if (capacity > capacity_) grow(capacity);
    }

    // Extend the size by n bytes and return a pointer to them (uninitialised).
    std::uint8_t* extend(std::size_t n) {
        reserve_extra(n);
        std::uint8_t* p = data_ + size_;
        size_ += n;
        return p;
    }
    void append(const void* src, std::size_t n) {
        if (n == 0) return;
        std::memcpy(extend(n), src, n);
    }
    void append(std::span<const std::uint8_t> bytes) { append(bytes.data(), bytes.size()); }
    void push_back(std::uint8_t b) {
        reserve_extra(1);
        data_[size_++] = b;
    }
    // Shrink the size (never grows).
    void truncate(std::size_t n) {
        if (n < size_) size_ = n;
    }

private:
    [[gnu::noinline]] void grow(std::size_t need) {
        std::size_t cap = capacity_ ? capacity_ * 2 : 64;
        if (cap < need) cap = need;
        void* p = std::realloc(data_, cap);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
        capacity_ = cap;
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Little-endian loads and stores through memcpy.
inline std::uint16_t load_u16le(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void store_u16le(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32le(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace tessera
