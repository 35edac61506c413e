// Memory for secrets (PINs, passwords, private key parts): wiped before it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace cv5::platform {

void wipeMemory(void* data, std::size_t size);

// An allocator that wipes what it frees, so a growing or dying vector leaves no copy behind.
template <typename T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U> WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) {
        wipeMemory(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U> bool operator==(const WipingAllocator<U>&) const { return true; }
};

using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Holds a string that some conversion returned and wipes it on destruction. Strings keep short texts
// inside themselves, where no allocator sees them, so they are wiped explicitly.
template <typename S> struct Wiped {
    std::optional<S> value;
    ~Wiped() {
        if (value && !value->empty())
            wipeMemory(value->data(), value->size() * sizeof(typename S::value_type));
    }
};

// Zero-filled byte buffer for PIN bytes with a terminating NUL, wiped when it is freed.
class PinBuffer {
public:
    PinBuffer() = default;
    // length bytes plus a terminating NUL, all zero.
    explicit PinBuffer(std::size_t length);
    ~PinBuffer();
    PinBuffer(PinBuffer&& other) noexcept;
    PinBuffer& operator=(PinBuffer&& other) noexcept;
    PinBuffer(const PinBuffer&) = delete;
    PinBuffer& operator=(const PinBuffer&) = delete;

    char* data() { return bytes_.empty() ? nullptr : reinterpret_cast<char*>(bytes_.data()); }
    const char* data() const {
        return bytes_.empty() ? nullptr : reinterpret_cast<const char*>(bytes_.data());
    }
    std::size_t length() const { return length_; }
    bool empty() const { return length_ == 0; }
    void wipe();

private:
    SecureBytes bytes_;
    std::size_t length_ = 0;
};

} // namespace cv5::platform
