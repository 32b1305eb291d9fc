/*
 * Builds sample messages for the top-level types of the protocol's .proto files and writes
 * messages as JSON text, both through protobuf reflection, so new fields in those types need no
 * list here. all_samples collects the types and hands new messages to fill, which has set_one
 * store each value; nested messages lead back to fill. fields_as_json and value_json call each
 * other in the same way. Values depend only on the field and its position in a list, so each run
 * gives the same samples.
 */
#include "protocol/tests/sample_messages.h"

#include <google/protobuf/descriptor.h>

#include <fmt/format.h>

#include <cstring>

#include "protocol/messages.h"
#include "runtime/hex.h"

namespace kestavon::protocol::testing {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

namespace {

// One value per field, derived from its number so that fields differ.
void set_one(pb::Message& m, const FD& f, int depth, int variant);

// With a one-of given, the message's other one-ofs stay unset. Nested messages pass null and get
// the first member of each. Fields declared optional are filled too, as real_containing_oneof
// doesn't count the hidden one-of protobuf keeps for them.
void fill(pb::Message& m, int depth, const pb::OneofDescriptor* only_oneof, int only_member) {
    const auto* d = m.GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
        const FD& f = *d->field(i);
        if (const auto* o = f.real_containing_oneof()) {
            // One-of members: only the chosen one of the chosen one-of, and
            // below the top level the first member of each.
            if (only_oneof ? (o != only_oneof || f.index_in_oneof() != only_member) : f.index_in_oneof() != 0)
                continue;
        }
        if (f.is_repeated()) {
            // Entry 1 is the zero or empty one for int32, text and messages; entry 2 is the large
            // uint32 and the unnamed enumeration number.
            for (int v = 0; v < 3; ++v) set_one(m, f, depth, v);
        } else {
            set_one(m, f, depth, 0);
        }
    }
}

void set_one(pb::Message& m, const FD& f, int depth, int variant) {
    const auto* r = m.GetReflection();
    const int n = f.number();
    const bool rep = f.is_repeated();
    switch (f.cpp_type()) {
        case FD::CPPTYPE_INT32: {
            // Field 2 gets -6, 0 and -8; the negative ones take ten bytes on the wire.
            const std::int32_t v = variant == 1 ? 0 : -(n * 3 + variant);
            rep ? r->AddInt32(&m, &f, v) : r->SetInt32(&m, &f, v);
            break;
        }
        case FD::CPPTYPE_UINT32: {
            // Field 2 gets 2000, 2001 and 4000000002, the last beyond what a signed 32-bit number
            // holds.
            const std::uint32_t v =
                variant == 2 ? 4000000000u + n : static_cast<std::uint32_t>(1000 * n + variant);
            rep ? r->AddUInt32(&m, &f, v) : r->SetUInt32(&m, &f, v);
            break;
        }
        case FD::CPPTYPE_UINT64: {
            const std::uint64_t v = (std::uint64_t{1} << 40) + static_cast<std::uint64_t>(n);
            rep ? r->AddUInt64(&m, &f, v) : r->SetUInt64(&m, &f, v);
            break;
        }
        case FD::CPPTYPE_INT64: {
            const std::int64_t v = -static_cast<std::int64_t>(n);
            rep ? r->AddInt64(&m, &f, v) : r->SetInt64(&m, &f, v);
            break;
        }
        case FD::CPPTYPE_BOOL: rep ? r->AddBool(&m, &f, true) : r->SetBool(&m, &f, true); break;
        case FD::CPPTYPE_FLOAT: {
            const float v = static_cast<float>(n) + 0.25f - static_cast<float>(variant);
            rep ? r->AddFloat(&m, &f, v) : r->SetFloat(&m, &f, v);
            break;
        }
        case FD::CPPTYPE_DOUBLE: {
            const double v = n + 0.5;
            rep ? r->AddDouble(&m, &f, v) : r->SetDouble(&m, &f, v);
            break;
        }
        case FD::CPPTYPE_ENUM: {
            // An open enumeration keeps numbers without a name.
            const int v = variant == 2 ? 99 : 1;
            rep ? r->AddEnumValue(&m, &f, v) : r->SetEnumValue(&m, &f, v);
            break;
        }
        case FD::CPPTYPE_STRING: {
            std::string v;
            if (f.type() == FD::TYPE_BYTES) {
                // The length 2 is given because the literal starts with a zero byte, where a plain
                // C string would end.
                v = std::string("\x00\xff", 2) + static_cast<char>(n) + static_cast<char>(variant);
            } else {
                v = variant == 1 ? std::string() : fmt::format("Ä-{}-{}", f.name(), variant);
            }
            rep ? r->AddString(&m, &f, v) : r->SetString(&m, &f, v);
            break;
        }
        case FD::CPPTYPE_MESSAGE: {
            // Taking the child makes the field present even if nothing is filled in. The depth
            // limit ends the recursion for types that contain themselves: levels 0 to 4 are
            // filled, level 5 stays empty.
            pb::Message* child = rep ? r->AddMessage(&m, &f) : r->MutableMessage(&m, &f);
            // Deeper down a present but empty message, so both forms travel.
            if (depth < 4 && variant != 1) fill(*child, depth + 1, nullptr, 0);
            break;
        }
    }
}

// Each root stands for its whole .proto file. Two roots from one file would put its types into the
// samples twice.
const pb::Descriptor* const kRoots[] = {
    DeviceId::descriptor(),
    RendezvousMessage::descriptor(),
    ControlMessage::descriptor(),
    FrameHeader::descriptor(),
};

std::string json_string(const std::string& s) {
    std::string out = "\"";
    // Unsigned, because bytes from 0x80 up could otherwise be negative, count as below 0x20 and be
    // escaped. UTF-8 passes through unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Numbers go out as strings, since many JSON readers hold numbers as doubles and lose digits above
// 2^53. The index counts only for repeated fields.
std::string value_json(const pb::Message& m, const FD& f, int index) {
    const auto* r = m.GetReflection();
    const bool rep = f.is_repeated();
    switch (f.cpp_type()) {
        case FD::CPPTYPE_INT32:
            return json_string(std::to_string(rep ? r->GetRepeatedInt32(m, &f, index) : r->GetInt32(m, &f)));
        case FD::CPPTYPE_UINT32:
            return json_string(
                std::to_string(rep ? r->GetRepeatedUInt32(m, &f, index) : r->GetUInt32(m, &f)));
        case FD::CPPTYPE_INT64:
            return json_string(std::to_string(rep ? r->GetRepeatedInt64(m, &f, index) : r->GetInt64(m, &f)));
        case FD::CPPTYPE_UINT64:
            return json_string(
                std::to_string(rep ? r->GetRepeatedUInt64(m, &f, index) : r->GetUInt64(m, &f)));
        case FD::CPPTYPE_BOOL:
            return (rep ? r->GetRepeatedBool(m, &f, index) : r->GetBool(m, &f)) ? "true" : "false";
        case FD::CPPTYPE_FLOAT: {
            const float v = rep ? r->GetRepeatedFloat(m, &f, index) : r->GetFloat(m, &f);
            std::uint32_t bits;
            // The bit pattern keeps the exact value, NaN included: 1.5 gives f32:3fc00000.
            std::memcpy(&bits, &v, 4);
            return json_string(fmt::format("f32:{:08x}", bits));
        }
        case FD::CPPTYPE_DOUBLE:
            return json_string(
                fmt::format("{}", rep ? r->GetRepeatedDouble(m, &f, index) : r->GetDouble(m, &f)));
        case FD::CPPTYPE_ENUM:
            return json_string(
                std::to_string(rep ? r->GetRepeatedEnumValue(m, &f, index) : r->GetEnumValue(m, &f)));
        case FD::CPPTYPE_STRING: {
            const std::string v = rep ? r->GetRepeatedString(m, &f, index) : r->GetString(m, &f);
            return f.type() == FD::TYPE_BYTES ? json_string("hex:" + rt::hex_lower(v)) : json_string(v);
        }
        case FD::CPPTYPE_MESSAGE:
            return fields_as_json(rep ? r->GetRepeatedMessage(m, &f, index) : r->GetMessage(m, &f));
    }
    return "null";
}

}  // namespace

std::vector<Sample> all_samples() {
    std::vector<const pb::Descriptor*> types;
    for (const auto* root : kRoots) {
        const auto* file = root->file();
        for (int i = 0; i < file->message_type_count(); ++i) types.push_back(file->message_type(i));
    }
    std::vector<Sample> out;
    auto add = [&](const pb::Descriptor* d, std::string label, const pb::OneofDescriptor* o, int member) {
        // The prototype belongs to the factory; New makes a separate empty message that the sample
        // owns.
        std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
        // The label decides too: "empty" and "every field" both come without a one-of, and only
        // the first is left unfilled.
        if (o || label != "empty") fill(*m, 0, o, member);
        out.push_back({d->full_name() + " " + label, std::move(m)});
    };
    for (const auto* d : types) {
        add(d, "empty", nullptr, 0);
        // Members of a one-of exclude each other, so only a type without one can have every field
        // set at once.
        if (d->real_oneof_decl_count() == 0) {
            add(d, "every field", nullptr, 0);
            continue;
        }
        for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
            // Protobuf lists real one-ofs before the hidden ones of optional fields, so indexes
            // below the real count never reach those.
            const auto* oneof = d->oneof_decl(o);
            for (int k = 0; k < oneof->field_count(); ++k)
                add(d, "member " + oneof->field(k)->name(), oneof, k);
        }
    }
    return out;
}

std::string fields_as_json(const pb::Message& m) {
    std::vector<const FD*> present;
    // ListFields gives only fields that are set, in order of number. A scalar without presence is
    // left out at its default, and so is an empty list.
    m.GetReflection()->ListFields(m, &present);
    std::string out = "{";
    bool first = true;
    for (const FD* f : present) {
        if (!first) out += ", ";
        first = false;
        out += json_string(f->name()) + ": ";
        if (f->is_repeated()) {
            out += "[";
            const int n = m.GetReflection()->FieldSize(m, f);
            for (int i = 0; i < n; ++i) {
                if (i) out += ", ";
                out += value_json(m, *f, i);
            }
            out += "]";
        } else {
            out += value_json(m, *f, 0);
        }
    }
    return out + "}";
}

}  // namespace kestavon::protocol::testing
