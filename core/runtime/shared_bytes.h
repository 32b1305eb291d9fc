#pragma once
// An immutable, reference-counted byte buffer. Copies share the bytes, so a
// frame or a payload can be handed through channels and to the transport
// without copying it again.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kestavon::rt {

class SharedBytes {
public:
    SharedBytes() = default;
    // Takes the vector over without copying its bytes.
    explicit SharedBytes(std::vector<std::uint8_t>&& bytes) {
        auto v = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        data_ = v->data();
        size_ = v->size();
        owner_ = std::move(v);
    }

    // Views bytes that `owner` keeps alive, e.g. a pooled capture buffer that
    // returns to its pool when the last view is gone.
    SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}

    static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
        return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    static SharedBytes copy_of(std::string_view text) {
        auto p = reinterpret_cast<const std::uint8_t*>(text.data());
        return copy_of(std::span<const std::uint8_t>(p, text.size()));
    }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    operator std::span<const std::uint8_t>() const noexcept { return span(); }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }

    // A view of part of the same bytes; shares ownership.
    SharedBytes slice(std::size_t offset, std::size_t length) const {
        SharedBytes s;
        s.owner_ = owner_;
        s.data_ = data_ + offset;
        s.size_ = length;
        return s;
    }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
    }

private:
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace kestavon::rt
