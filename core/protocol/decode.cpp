/*
 * Checks wire bytes against a message descriptor by recursive descent before protobuf parses them.
 * decode_into first calls check, where a Validator walks the buffer once and notes unknown fields
 * and padded keys or lengths. Padding leads to a second walk that writes a canonical copy for the
 * parser; otherwise the original bytes are parsed and unknown fields discarded afterwards. The
 * Validator's methods share one stream position, so each continues where the previous one stopped.
 * validate ends after the check.
 */
#include "protocol/decode.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/wire_format_lite.h>

#include <fmt/format.h>

#include <climits>
#include <optional>
#include <utility>

namespace kestavon::protocol {

namespace pb = google::protobuf;
using WFL = pb::internal::WireFormatLite;

void DecodeError::push(std::string_view message, std::string_view field) {
    path_.emplace_back(std::string(message), std::string(field));
}

std::string DecodeError::message() const {
    std::string s = "failed to decode Protobuf message: ";
    // The stored order is printed as it is: a fault in field b of Inner, reached through field a
    // of Outer, gives "Inner.b: Outer.a: " before the description.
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
//
// Given `canonical`, the pass also writes the defined fields out again with
// every key and length in its shortest form and the unknown fields left out.
// The wire rules allow keys and lengths of up to ten bytes, protobuf's parser
// takes at most five; the rewritten form is what it parses then.
class Validator {
public:
    Validator(const std::uint8_t* data, int size, std::string* canonical = nullptr)
        : data_(data), size_(size), in_(data, size), out_(canonical) {}

    // `end` is an absolute offset in the buffer, not a length. `budget` is the number of further
    // message levels that may still be opened below this one.
    std::optional<DecodeError> message_fields(const pb::Descriptor& type, int end, int budget) {
        while (pos() < end) {
            std::uint32_t tag = 0;
            int wire_type = 0;
            if (auto e = key(tag, wire_type)) return e;
            const pb::FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(tag));
            if (!field) {
                // Nothing is emitted for an unknown field, which is how the canonical copy loses
                // it.
                unknown_ = true;
                if (auto e = skip(wire_type, tag, budget)) return e;
                continue;
            }
            if (auto e = known_field(*field, wire_type, budget)) {
                // A member of a oneof is reported under the oneof's name. The synthetic oneof
                // behind a proto3 optional field does not count, so such a field keeps its own
                // name.
                const auto* oneof = field->real_containing_oneof();
                e->push(type.name(), oneof ? oneof->name() : field->name());
                return e;
            }
        }
        // Lengths are checked against the whole buffer, so the last field can overrun this
        // message. With `end` at 10 and a field that stops at 12, the loop ends and the mismatch
        // shows here.
        if (pos() != end) return DecodeError("delimited length exceeded");
        return std::nullopt;
    }

    bool saw_unknown() const { return unknown_; }
    // A key or a length was longer than its value needs.
    bool saw_padding() const { return padded_; }
    int size() const { return size_; }

private:
    int pos() const { return in_.CurrentPosition(); }
    int remaining() const { return size_ - pos(); }

    // protobuf's reader takes a tenth byte above 1 and drops the bits past 64.
    bool varint(std::uint64_t& v) {
        const int start = pos();
        if (!in_.ReadVarint64(&v)) return false;
        // Nine bytes carry 63 bits, which leaves one bit for the tenth, so 0 and 1 are its only
        // valid values.
        return !(pos() - start == 10 && data_[start + 9] > 1);
    }

    // A key or a length, noting whether it was padded.
    bool framing_varint(std::uint64_t& v) {
        const int start = pos();
        if (!varint(v)) return false;
        // The value 5 sent as 0x85 0x00 takes two bytes where one is enough, so it sets the flag.
        // The flag is never reset and covers nested levels too.
        if (static_cast<std::size_t>(pos() - start) != pb::io::CodedOutputStream::VarintSize64(v)) padded_ = true;
        return true;
    }

    // Without an output string the emit methods do nothing, so the same walk serves for checking
    // and for rewriting.
    void emit_varint(std::uint64_t v) {
        if (!out_) return;
        std::uint8_t buf[10];
        const auto* end = pb::io::CodedOutputStream::WriteVarint64ToArray(v, buf);
        out_->append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(end - buf));
    }
    void emit_key(const pb::FieldDescriptor& field, int wire_type) {
        emit_varint(WFL::MakeTag(field.number(), static_cast<WFL::WireType>(wire_type)));
    }
    // Copies from `from` up to the current position, so it must be called after the bytes have
    // been read or skipped.
    void emit_raw(int from) {
        if (out_) out_->append(reinterpret_cast<const char*>(data_ + from), static_cast<std::size_t>(pos() - from));
    }

    std::optional<DecodeError> key(std::uint32_t& tag, int& wire_type) {
        std::uint64_t k = 0;
        if (!framing_varint(k)) return DecodeError("invalid varint");
        // Tested before the cast, which would drop the high bits and let 2^32 + 10 pass as key 10.
        if (k > UINT32_MAX) return DecodeError(fmt::format("invalid key value: {}", k));
        const auto k32 = static_cast<std::uint32_t>(k);
        wire_type = static_cast<int>(WFL::GetTagWireType(k32));
        // The low three bits hold the wire type and the rest the field number: key 10 is wire type
        // 2, field 1. Types 6 and 7 are undefined and end here.
        if (wire_type > WFL::WIRETYPE_FIXED32)
            return DecodeError(fmt::format("invalid wire type value: {}", wire_type));
        tag = static_cast<std::uint32_t>(WFL::GetTagFieldNumber(k32));
        if (tag == 0) return DecodeError("invalid tag value: 0");
        return std::nullopt;
    }

    // A length-delimited payload's length, checked against what is left.
    std::optional<DecodeError> length(int& len) {
        std::uint64_t n = 0;
        if (!framing_varint(n)) return DecodeError("invalid varint");
        // Compared in 64 bits before narrowing, so the cast is exact and a later Skip of `len`
        // bytes stays inside the buffer.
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
    // Values are written as they came: protobuf reads padded values.
    std::optional<DecodeError> scalar(const pb::FieldDescriptor& field) {
        const int start = pos();
        // Taken from the field's declared type, not from a key, because the values of a packed
        // field have no keys of their own.
        const auto wire_type = WFL::WireTypeForFieldType(static_cast<WFL::FieldType>(field.type()));
        switch (wire_type) {
            case WFL::WIRETYPE_VARINT: {
                std::uint64_t v = 0;
                // Uses varint, not framing_varint, so a padded value alone does not cause a
                // rewrite.
                if (!varint(v)) return DecodeError("invalid varint");
                emit_raw(start);
                return std::nullopt;
            }
            case WFL::WIRETYPE_FIXED32:
            case WFL::WIRETYPE_FIXED64: {
                if (auto e = fixed(wire_type == WFL::WIRETYPE_FIXED64 ? 8 : 4)) return e;
                emit_raw(start);
                return std::nullopt;
            }
            case WFL::WIRETYPE_LENGTH_DELIMITED: {
                int len = 0;
                if (auto e = length(len)) return e;
                // Only string fields are checked for UTF-8; a bytes field passes with any content.
                if (field.type() == pb::FieldDescriptor::TYPE_STRING &&
                    !pb::internal::IsStructurallyValidUTF8(reinterpret_cast<const char*>(data_ + pos()), len))
                    return DecodeError("invalid string value: data is not UTF-8 encoded");
                emit_varint(static_cast<std::uint64_t>(len));
                // Taken after the length was read, so that only the content is copied behind the
                // freshly written length.
                const int payload = pos();
                in_.Skip(len);
                emit_raw(payload);
                return std::nullopt;
            }
            default: return DecodeError("invalid wire type value: 3");  // groups are not used
        }
    }

    std::optional<DecodeError> known_field(const pb::FieldDescriptor& field, int wire_type, int budget) {
        const int expected = WFL::WireTypeForFieldType(static_cast<WFL::FieldType>(field.type()));
        // A repeated field of a packable type is accepted in both forms, however it is declared:
        // packed here, or with one key per value further down.
        if (field.is_packable() && wire_type == WFL::WIRETYPE_LENGTH_DELIMITED) {
            int len = 0;
            if (auto e = length(len)) return e;
            emit_key(field, wire_type);
            // The length stays right in the rewritten form because packed values are copied byte
            // for byte.
            emit_varint(static_cast<std::uint64_t>(len));
            const int end = pos() + len;
            while (pos() < end)
                if (auto e = scalar(field)) return e;
            // A fixed32 payload of 6 bytes is read as two values, 8 bytes in all, and fails here;
            // if the buffer ends earlier, fixed reports the underflow first.
            if (pos() != end) return DecodeError("delimited length exceeded");
            return std::nullopt;
        }
        if (wire_type != expected)
            return DecodeError(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire_type),
                                           wire_type_name(expected)));
        emit_key(field, wire_type);
        if (field.type() != pb::FieldDescriptor::TYPE_MESSAGE) return scalar(field);
        // Starting from 100, a hundred nested messages can be open at once and the next one is
        // refused. Scalars at the deepest level still pass, as they return above.
        if (budget == 0) return DecodeError("recursion limit reached");
        int len = 0;
        if (auto e = length(len)) return e;
        if (!out_) return message_fields(*field.message_type(), pos() + len, budget - 1);
        // The inner fields may shrink, so their length is known only afterwards.
        std::string inner;
        // Sends the output of the nested walk to `inner`; deeper levels do the same with their own
        // buffer.
        std::string* outer = std::exchange(out_, &inner);
        auto e = message_fields(*field.message_type(), pos() + len, budget - 1);
        // Restored before anything returns, errors included, since `inner` dies with this call.
        out_ = outer;
        emit_varint(inner.size());
        out_->append(inner);
        return e;
    }

    // An unknown field costs one level even if it is a plain number, so at budget 0 it is refused
    // where a known scalar would pass.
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
                // A group has no length, so fields are skipped until an end tag with the same
                // number: group 7 closed by 8 is an error. Input that ends first fails in key as
                // an invalid varint.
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
            // Only an end tag without an open group gets here, since key has already refused types
            // above 5.
            default: return DecodeError("unexpected end group tag");
        }
    }

    const std::uint8_t* data_;
    int size_;
    pb::io::CodedInputStream in_;
    // Not owned, and null in a pass that only checks.
    std::string* out_;
    bool unknown_ = false;
    bool padded_ = false;
};

}  // namespace

namespace {

struct Checked {
    bool unknown = false;
    bool padded = false;
};

rt::Result<Checked, DecodeError> check(const pb::Descriptor& type, std::span<const std::uint8_t> bytes) {
    // Frames are far below 2 GiB; anything larger cannot be one of ours.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return rt::err(DecodeError("buffer underflow"));
    Validator v(bytes.data(), static_cast<int>(bytes.size()));
    if (auto e = v.message_fields(type, v.size(), DECODE_RECURSION_LIMIT)) return rt::err(std::move(*e));
    return Checked{v.saw_unknown(), v.saw_padding()};
}

}  // namespace

rt::Result<void, DecodeError> validate(const pb::Descriptor& type, std::span<const std::uint8_t> bytes,
                                       bool* has_unknown_fields) {
    auto r = check(type, bytes);
    if (!r.ok()) return rt::err(std::move(r).error());
    // Written only on success; after an error the caller's variable keeps its old value.
    if (has_unknown_fields) *has_unknown_fields = r->unknown;
    return {};
}

rt::Result<void, DecodeError> decode_into(pb::Message& message, std::span<const std::uint8_t> bytes) {
    // The parse below merges into what is there, so the message must start empty; a failed check
    // also leaves it empty.
    message.Clear();
    auto checked = check(*message.GetDescriptor(), bytes);
    if (!checked.ok()) return rt::err(std::move(checked).error());
    bool unknown = checked->unknown;
    // Declared outside the branch because `bytes` may point into it until parsing is done.
    std::string canonical;
    if (checked->padded) {
        Validator rewrite(bytes.data(), static_cast<int>(bytes.size()), &canonical);
        // The same bytes have just passed check under the same budget, so the result needs no
        // look.
        rewrite.message_fields(*message.GetDescriptor(), rewrite.size(), DECODE_RECURSION_LIMIT);
        bytes = {reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()};
        unknown = false;  // the rewritten form has none
    }
    pb::io::CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
    // The nesting is already bounded; protobuf must not refuse what passed.
    in.SetRecursionLimit(INT_MAX);
    // The partial form does not insist on required fields. ConsumedEntireMessage tells a true end
    // of input from a stop at a stray end tag.
    if (!message.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
        message.Clear();
        return rt::err(DecodeError("invalid message"));
    }
    if (unknown) message.DiscardUnknownFields();
    return {};
}

std::vector<std::uint8_t> encode(const pb::Message& message) {
    // ByteSizeLong must run first: it stores the sizes that the serializing call relies on, and
    // the message must not change in between.
    std::vector<std::uint8_t> out(message.ByteSizeLong());
    message.SerializeWithCachedSizesToArray(out.data());
    return out;
}

}  // namespace kestavon::protocol
