#pragma once
// Strict decoding of protocol messages.
//
// A validation pass walks the bytes with protobuf's own wire-format readers
// and the message descriptors and refuses what protobuf's parser would let
// through or word differently: a defined field with the wrong wire type,
// invalid UTF-8 in a string field, nesting deeper than the budget of 100, and
// every other malformation, each with the exact text the peers expect. Only
// then does protobuf parse the bytes; unknown fields are skipped and not kept.

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace kestavon::protocol {

class DecodeError {
public:
    explicit DecodeError(std::string description) : description_(std::move(description)) {}

    // Records that the fault lies in field `field` of message `message`;
    // called from the innermost field outwards.
    void push(std::string_view message, std::string_view field);

    // "invalid varint", "buffer underflow", ...
    const std::string& description() const { return description_; }

    // "failed to decode Protobuf message: " followed by one "{message}.{field}: "
    // per enclosing field, innermost first, and the description.
    std::string message() const;

private:
    std::string description_;
    std::vector<std::pair<std::string, std::string>> path_;
};

// The nesting budget for the envelope's own fields.
inline constexpr int DECODE_RECURSION_LIMIT = 100;

// Checks `bytes` against the message type without parsing them.
// `has_unknown_fields` (optional) tells whether anything was skipped.
rt::Result<void, DecodeError> validate(const google::protobuf::Descriptor& type,
                                       std::span<const std::uint8_t> bytes, bool* has_unknown_fields);

// Decodes `bytes` into `message`, which is cleared first.
rt::Result<void, DecodeError> decode_into(google::protobuf::Message& message,
                                          std::span<const std::uint8_t> bytes);

template <class M>
rt::Result<M, DecodeError> decode(std::span<const std::uint8_t> bytes) {
    M m;
    auto r = decode_into(m, bytes);
    if (!r.ok()) return rt::err(std::move(r).error());
    return m;
}

// protobuf's encoding of `message` (the wire rules hold for it).
std::vector<std::uint8_t> encode(const google::protobuf::Message& message);

}  // namespace kestavon::protocol
