#include "protocol/decode.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/wire_format_lite.h>

#include <fmt/format.h>

#include <climits>
#include <optional>

namespace kestavon::protocol {

namespace pb = google::protobuf;
using WFL = pb::internal::WireFormatLite;

void DecodeError::push(std::string_view message, std::string_view field) {
    path_.emplace_back(std::string(message), std::string(field));
}

std::string DecodeError::message() const {
    std::string s = "failed to decode Protobuf message: ";
    for (const auto& [m, f] : path_) {
        s += m;
        s += '.';
        s += f;
        s += ": ";
    }
    s += description_;
    return s;
}

namespace {

const char* wire_type_name(int wt) {
    switch (wt) {
        case WFL::WIRETYPE_VARINT: return "Varint";
        case WFL::WIRETYPE_FIXED64: return "SixtyFourBit";
        case WFL::WIRETYPE_LENGTH_DELIMITED: return "LengthDelimited";
        case WFL::WIRETYPE_START_GROUP: return "StartGroup";
        case WFL::WIRETYPE_END_GROUP: return "EndGroup";
        case WFL::WIRETYPE_FIXED32: return "ThirtyTwoBit";
    }
    return "?";
}

// One pass over the bytes. Reads go through a CodedInputStream over the whole
// buffer; nested messages are not given a stream limit of their own, so a
// field that runs past its message's declared end is seen (and reported as
// "delimited length exceeded") instead of being cut off.
class Validator {
public:
    Validator(const std::uint8_t* data, int size) : data_(data), size_(size), in_(data, size) {}

    std::optional<DecodeError> message_fields(const pb::Descriptor& type, int end, int budget) {
        while (pos() < end) {
            std::uint32_t tag = 0;
            int wire_type = 0;
            if (auto e = key(tag, wire_type)) return e;
            const pb::FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(tag));
            if (!field) {
                unknown_ = true;
                if (auto e = skip(wire_type, tag, budget)) return e;
                continue;
            }
            if (auto e = known_field(*field, wire_type, budget)) {
                const auto* oneof = field->real_containing_oneof();
                e->push(type.name(), oneof ? oneof->name() : field->name());
                return e;
            }
        }
        if (pos() != end) return DecodeError("delimited length exceeded");
        return std::nullopt;
    }

    bool saw_unknown() const { return unknown_; }
    int size() const { return size_; }

private:
    int pos() const { return in_.CurrentPosition(); }
    int remaining() const { return size_ - pos(); }

    // protobuf's reader takes a tenth byte above 1 and drops the bits past 64.
    bool varint(std::uint64_t& v) {
        const int start = pos();
        if (!in_.ReadVarint64(&v)) return false;
        return !(pos() - start == 10 && data_[start + 9] > 1);
    }

    std::optional<DecodeError> key(std::uint32_t& tag, int& wire_type) {
        std::uint64_t k = 0;
        if (!varint(k)) return DecodeError("invalid varint");
        if (k > UINT32_MAX) return DecodeError(fmt::format("invalid key value: {}", k));
        const auto k32 = static_cast<std::uint32_t>(k);
        wire_type = static_cast<int>(WFL::GetTagWireType(k32));
        if (wire_type > WFL::WIRETYPE_FIXED32)
            return DecodeError(fmt::format("invalid wire type value: {}", wire_type));
        tag = static_cast<std::uint32_t>(WFL::GetTagFieldNumber(k32));
        if (tag == 0) return DecodeError("invalid tag value: 0");
        return std::nullopt;
    }

    // A length-delimited payload's length, checked against what is left.
    std::optional<DecodeError> length(int& len) {
        std::uint64_t n = 0;
        if (!varint(n)) return DecodeError("invalid varint");
        if (n > static_cast<std::uint64_t>(remaining())) return DecodeError("buffer underflow");
        len = static_cast<int>(n);
        return std::nullopt;
    }

    std::optional<DecodeError> fixed(int width) {
        if (remaining() < width) return DecodeError("buffer underflow");
        in_.Skip(width);
        return std::nullopt;
    }

    // One value of a non-message field whose wire type has been checked.
    std::optional<DecodeError> scalar(const pb::FieldDescriptor& field) {
        switch (WFL::WireTypeForFieldType(static_cast<WFL::FieldType>(field.type()))) {
            case WFL::WIRETYPE_VARINT: {
                std::uint64_t v = 0;
                if (!varint(v)) return DecodeError("invalid varint");
                return std::nullopt;
            }
            case WFL::WIRETYPE_FIXED32: return fixed(4);
            case WFL::WIRETYPE_FIXED64: return fixed(8);
            case WFL::WIRETYPE_LENGTH_DELIMITED: {
                int len = 0;
                if (auto e = length(len)) return e;
                if (field.type() == pb::FieldDescriptor::TYPE_STRING &&
                    !pb::internal::IsStructurallyValidUTF8(reinterpret_cast<const char*>(data_ + pos()), len))
                    return DecodeError("invalid string value: data is not UTF-8 encoded");
                in_.Skip(len);
                return std::nullopt;
            }
            default: return DecodeError("invalid wire type value: 3");  // groups are not used
        }
    }

    std::optional<DecodeError> known_field(const pb::FieldDescriptor& field, int wire_type, int budget) {
        const int expected = WFL::WireTypeForFieldType(static_cast<WFL::FieldType>(field.type()));
        if (field.is_packable() && wire_type == WFL::WIRETYPE_LENGTH_DELIMITED) {
            int len = 0;
            if (auto e = length(len)) return e;
            const int end = pos() + len;
            while (pos() < end)
                if (auto e = scalar(field)) return e;
            if (pos() != end) return DecodeError("delimited length exceeded");
            return std::nullopt;
        }
        if (wire_type != expected)
            return DecodeError(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire_type),
                                           wire_type_name(expected)));
        if (field.type() != pb::FieldDescriptor::TYPE_MESSAGE) return scalar(field);
        if (budget == 0) return DecodeError("recursion limit reached");
        int len = 0;
        if (auto e = length(len)) return e;
        return message_fields(*field.message_type(), pos() + len, budget - 1);
    }

    std::optional<DecodeError> skip(int wire_type, std::uint32_t tag, int budget) {
        if (budget == 0) return DecodeError("recursion limit reached");
        switch (wire_type) {
            case WFL::WIRETYPE_VARINT: {
                std::uint64_t v = 0;
                if (!varint(v)) return DecodeError("invalid varint");
                return std::nullopt;
            }
            case WFL::WIRETYPE_FIXED64: return fixed(8);
            case WFL::WIRETYPE_FIXED32: return fixed(4);
            case WFL::WIRETYPE_LENGTH_DELIMITED: {
                int len = 0;
                if (auto e = length(len)) return e;
                in_.Skip(len);
                return std::nullopt;
            }
            case WFL::WIRETYPE_START_GROUP:
                for (;;) {
                    std::uint32_t inner_tag = 0;
                    int inner_type = 0;
                    if (auto e = key(inner_tag, inner_type)) return e;
                    if (inner_type == WFL::WIRETYPE_END_GROUP) {
                        if (inner_tag != tag) return DecodeError("unexpected end group tag");
                        return std::nullopt;
                    }
                    if (auto e = skip(inner_type, inner_tag, budget - 1)) return e;
                }
            default: return DecodeError("unexpected end group tag");
        }
    }

    const std::uint8_t* data_;
    int size_;
    pb::io::CodedInputStream in_;
    bool unknown_ = false;
};

}  // namespace

rt::Result<void, DecodeError> validate(const pb::Descriptor& type, std::span<const std::uint8_t> bytes,
                                       bool* has_unknown_fields) {
    // Frames are far below 2 GiB; anything larger cannot be one of ours.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return rt::err(DecodeError("buffer underflow"));
    Validator v(bytes.data(), static_cast<int>(bytes.size()));
    if (auto e = v.message_fields(type, v.size(), DECODE_RECURSION_LIMIT)) return rt::err(std::move(*e));
    if (has_unknown_fields) *has_unknown_fields = v.saw_unknown();
    return {};
}

rt::Result<void, DecodeError> decode_into(pb::Message& message, std::span<const std::uint8_t> bytes) {
    message.Clear();
    bool unknown = false;
    if (auto r = validate(*message.GetDescriptor(), bytes, &unknown); !r.ok()) return r;
    pb::io::CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
    // The nesting is already bounded; protobuf must not refuse what passed.
    in.SetRecursionLimit(INT_MAX);
    if (!message.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
        message.Clear();
        return rt::err(DecodeError("invalid message"));
    }
    if (unknown) message.DiscardUnknownFields();
    return {};
}

std::vector<std::uint8_t> encode(const pb::Message& message) {
    std::vector<std::uint8_t> out(message.ByteSizeLong());
    message.SerializeWithCachedSizesToArray(out.data());
    return out;
}

}  // namespace kestavon::protocol
