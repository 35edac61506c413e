// Zero-filled byte buffer for PIN bytes, wiped when it is freed.
#pragma once

#include <cstddef>
#include <vector>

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

    char* data() { return bytes_.empty() ? nullptr : bytes_.data(); }
    const char* data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
    std::size_t length() const { return length_; }
    bool empty() const { return length_ == 0; }
    void wipe();

private:
    std::vector<char> bytes_;
    std::size_t length_ = 0;
};
