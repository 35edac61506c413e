/*
 * Keeps PIN bytes in a vector that is cleansed with OPENSSL_cleanse before it is released, both on
 * destruction and before a move assignment overwrites it.
 */
#include "manager/token/pin_buffer.h"

#include <openssl/crypto.h>

#include <utility>

PinBuffer::PinBuffer(std::size_t length) : bytes_(length + 1, '\0'), length_(length) {}

PinBuffer::~PinBuffer() {
    wipe();
}

PinBuffer::PinBuffer(PinBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)), length_(std::exchange(other.length_, 0)) {
    // Clearing the source leaves it empty with length 0, so its own later wipe has nothing to
    // cleanse.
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
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
    length_ = 0;
}
