/*
 * Wipes secrets through OPENSSL_cleanse and gives PinBuffer its lifetime: a zeroed buffer of
 * length plus a NUL, wiped on destruction, on move assignment and by wipe(), which also empties
 * it.
 */
#include "platform/secure_bytes.h"

#include <openssl/crypto.h>

#include <utility>

namespace cv5::platform {

void wipeMemory(void* data, std::size_t size) {
    if (data && size)
        OPENSSL_cleanse(data, size);
}

PinBuffer::PinBuffer(std::size_t length) : bytes_(length + 1, 0), length_(length) {}

PinBuffer::~PinBuffer() {
    wipe();
}

PinBuffer::PinBuffer(PinBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)), length_(std::exchange(other.length_, 0)) {
    // Cleared so that the moved-from buffer reports empty and its data() returns null.
    other.bytes_.clear();
}

PinBuffer& PinBuffer::operator=(PinBuffer&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        length_ = std::exchange(other.length_, 0);
        other.bytes_.clear();
    }
    return *this;
}

void PinBuffer::wipe() {
    if (!bytes_.empty())
        wipeMemory(bytes_.data(), bytes_.size());
    bytes_.clear();
    length_ = 0;
}

} // namespace cv5::platform
