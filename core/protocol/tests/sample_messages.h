#pragma once
// Sample messages of every type of the protocol, filled by reflection: one
// with every plain field set (to values that exercise the encoding: negative
// int32, uint32 above 2^31, non-ASCII text, bytes with 00 and ff, repeated
// fields with empty entries), one per one-of member, and an empty one.

#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <vector>

namespace kestavon::protocol::testing {

struct Sample {
    std::string label;
    std::unique_ptr<google::protobuf::Message> message;
};

std::vector<Sample> all_samples();

// A rendering of a message's present fields as JSON, shared with the Python
// side of the schema check: integers as decimal strings, floats as the hex of
// their 32 bits, bytes as hex, repeated fields as lists.
std::string fields_as_json(const google::protobuf::Message& m);

}  // namespace kestavon::protocol::testing
