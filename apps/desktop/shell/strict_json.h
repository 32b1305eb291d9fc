#pragma once
// A JSON reader for text from outside (settings.json, a page's command
// arguments) that is as strict as the formats need: no byte-order mark, no
// repeated keys, nothing after the value but white space, at most 128 levels
// of nesting. nlohmann-json's plain parser accepts a leading BOM and lets the
// last of two equal keys win; this reader is built on its SAX interface.

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace kestavon::desktop {

enum class RepeatedKeys {
    Refuse,  // a repeated key anywhere fails the parse
    Record,  // the parse goes on (the first value stays); see repeated_under
};

struct StrictJson {
    nlohmann::json value;
    // With RepeatedKeys::Record and a top-level object: the members under
    // whose value (or as which) a repeated key was found. A reader refuses
    // such a member when it reads it, and ignores it otherwise.
    std::set<std::string, std::less<>> repeated_under;
};

// The error text names the position and the reason.
rt::Result<StrictJson, std::string> parse_strict_json(std::string_view text, RepeatedKeys repeated);

}  // namespace kestavon::desktop
