#include "net/base/stream_io.h"

#include <fmt/format.h>

namespace kestavon::net {

std::string StreamFailure::read_description() const {
    switch (kind) {
        case Kind::Reset: return fmt::format("stream reset by peer: error {}", code);
        case Kind::Stopped: return fmt::format("sending stopped by peer: error {}", code);
        case Kind::ConnectionLost: return "connection lost";
        case Kind::ClosedStream: return "closed stream";
        case Kind::UnorderedRead: return "ordered read after unordered read";
        case Kind::ZeroRttRejected: return "0-RTT rejected";
    }
    return "connection lost";
}

std::string StreamFailure::write_description() const {
    return read_description();
}

std::string StreamFailure::structured() const {
    switch (kind) {
        case Kind::Reset: return fmt::format("Reset({})", code);
        case Kind::Stopped: return fmt::format("Stopped({})", code);
        case Kind::ConnectionLost: return fmt::format("ConnectionLost({})", connection_error);
        case Kind::ClosedStream: return "ClosedStream";
        case Kind::UnorderedRead: return "IllegalOrderedRead";
        case Kind::ZeroRttRejected: return "ZeroRttRejected";
    }
    return "ConnectionLost";
}

}  // namespace kestavon::net
