/*
 * Reads the JSON form of a session command or a call signal into the matching typed value. The tag
 * is read first and decides which fields are asked for; the first one that fails ends the read,
 * and its error text goes up unchanged. read_session_command_arg hands the "call" case to
 * read_call_signal, which also works on its own. Neither keeps any state.
 */
#include "shell/session_command_arg.h"

#include "shell/json_value_readers.h"

namespace kestavon::desktop {

using nlohmann::json;

rt::Result<session::CallSignal, std::string> read_call_signal(const json& value) {
    auto tag = read_variant_tag(value, {"ring", "offer", "answer", "ice", "hangup"});
    if (!tag) return rt::err(std::move(tag).error());
    if (*tag == "ring") return session::CallSignal(session::call::Ring{});
    if (*tag == "hangup") return session::CallSignal(session::call::Hangup{});
    // Offer and answer have the same single field, so it is read once and the tag then picks the
    // type.
    if (*tag == "offer" || *tag == "answer") {
        auto sdp = read_field(value, "sdp", read_text);
        if (!sdp) return rt::err(std::move(sdp).error());
        if (*tag == "offer") return session::CallSignal(session::call::Offer{std::move(*sdp)});
        return session::CallSignal(session::call::Answer{std::move(*sdp)});
    }
    // Only "ice" is left here. A tag added to the list above without its own branch would be read
    // as a candidate.
    auto candidate = read_field(value, "candidate", read_text);
    if (!candidate) return rt::err(std::move(candidate).error());
    auto mid = read_field(value, "sdp_mid", read_text);
    if (!mid) return rt::err(std::move(mid).error());
    auto index = read_field(value, "sdp_mline_index", read_u32);
    if (!index) return rt::err(std::move(index).error());
    return session::CallSignal(session::call::Ice{std::move(*candidate), std::move(*mid), *index});
}

rt::Result<SessionCommandArg, std::string> read_session_command_arg(const json& value) {
    auto tag = read_variant_tag(value, {"select_monitor", "request_keyframe", "set_quality", "call"});
    if (!tag) return rt::err(std::move(tag).error());
    if (*tag == "select_monitor") {
        auto index = read_field(value, "index", read_u32);
        if (!index) return rt::err(std::move(index).error());
        return SessionCommandArg(session::SessionCommand(session::command::SelectMonitor{*index}));
    }
    if (*tag == "request_keyframe") {
        return SessionCommandArg(session::SessionCommand(session::command::RequestKeyframe{}));
    }
    if (*tag == "set_quality") {
        // The order of the reads decides which error is reported: with both max_kbps and max_fps
        // missing, the caller hears of max_kbps.
        auto paused = read_field(value, "paused", read_bool);
        if (!paused) return rt::err(std::move(paused).error());
        auto kbps = read_field(value, "max_kbps", read_u32);
        if (!kbps) return rt::err(std::move(kbps).error());
        auto fps = read_field(value, "max_fps", read_u32);
        if (!fps) return rt::err(std::move(fps).error());
        return SessionCommandArg(session::SessionCommand(session::command::SetQuality{*paused, *kbps, *fps}));
    }
    // What remains is "call". Its result becomes the CallSignal alternative and is not wrapped in
    // a SessionCommand.
    auto signal = read_field(value, "signal", read_call_signal);
    if (!signal) return rt::err(std::move(signal).error());
    return SessionCommandArg(std::move(*signal));
}

}  // namespace kestavon::desktop
