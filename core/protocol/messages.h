#pragma once
// Every message of the rendezvous protocol, the session protocol and the
// video frame header, as generated from the .proto files in proto/.
//
// Encode with protobuf's own serializer (it writes what the wire rules ask:
// ascending field order, defaults left out, a set one-of member and a present
// nested message always written, repeated numbers packed). Decode only with
// protocol::decode (decode.h): protobuf's own parser is more lenient.
//
// Bytes fields are std::string in the generated code: copying a decoded
// message copies them.

#include "protocol/common.pb.h"
#include "protocol/control.pb.h"
#include "protocol/rendezvous.pb.h"
#include "protocol/video.pb.h"
