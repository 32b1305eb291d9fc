/*
 * Builds the German text for an error from its kind and the one field that kind uses.
 */
#include "video/video_error.h"

#include <fmt/format.h>

namespace kestavon::video {

std::string VideoError::message() const {
    switch (kind_) {
        case Kind::CodecUnavailable:
            return fmt::format("Codec {} auf dieser Plattform nicht verfügbar", codec_name(codec_));
        case Kind::Encoder: return fmt::format("Encoder-Fehler: {}", text_);
        case Kind::Decoder: return fmt::format("Decoder-Fehler: {}", text_);
    }
    // Reached only by a value outside the enum.
    return {};
}

}  // namespace kestavon::video
