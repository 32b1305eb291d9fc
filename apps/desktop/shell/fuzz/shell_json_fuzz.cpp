// The readers of JSON the shell takes from outside: settings.json, and a
// page's command arguments with every kind of argument the commands read.
// Any input must end in a value or an error, never a crash, a hang or an
// unbounded allocation.
//
// The strict reader is also held against a plain model of what it should
// give: the document read with every member kept, also a repeated one, and
// from that the first value of each key and the top-level members that hold
// a repeat. Where a repeated key is refused and the input has none, both
// modes give the same value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/command_args.h"
#include "shell/input_arg.h"
#include "shell/json_value_readers.h"
#include "shell/session_command_arg.h"
#include "shell/settings.h"
#include "shell/strict_json.h"

using namespace kestavon::desktop;
using nlohmann::json;

namespace {

// The reader's nesting limit.
constexpr std::size_t kMaxDepth = 128;

// A JSON value with every object member in input order, repeats included.
struct Node {
    json scalar;  // for a scalar
    bool is_object = false, is_array = false;
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> members;  // object
    std::vector<std::unique_ptr<Node>> items;                            // array
};

class ModelBuilder final : public nlohmann::json_sax<json> {
public:
    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(v)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        stack_.back()->members.emplace_back(k, nullptr);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    std::unique_ptr<Node> root;

private:
    Node* place(std::unique_ptr<Node> n) {
        Node* raw = n.get();
        if (stack_.empty()) {
            root = std::move(n);
        } else if (stack_.back()->is_array) {
            stack_.back()->items.push_back(std::move(n));
        } else {
            stack_.back()->members.back().second = std::move(n);
        }
        return raw;
    }
    bool put(json v) {
        auto n = std::make_unique<Node>();
        n->scalar = std::move(v);
        place(std::move(n));
        return true;
    }
    bool open(bool object) {
        // Deeper nesting would only be refused; stopping here also keeps the
        // model's own recursion short.
        if (stack_.size() >= kMaxDepth) return false;
        auto n = std::make_unique<Node>();
        n->is_object = object;
        n->is_array = !object;
        stack_.push_back(place(std::move(n)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
    std::vector<Node*> stack_;
};

// The value with the first of each repeated key.
json first_values(const Node& n) {
    if (n.is_array) {
        json out = json::array();
        for (const auto& item : n.items) out.push_back(first_values(*item));
        return out;
    }
    if (!n.is_object) return n.scalar;
    json out = json::object();
    for (const auto& [k, v] : n.members) {
        if (!out.contains(k)) out[k] = first_values(*v);
    }
    return out;
}

bool has_repeat(const Node& n) {
    std::set<std::string_view> seen;
    for (const auto& [k, v] : n.members) {
        if (!seen.insert(k).second || has_repeat(*v)) return true;
    }
    for (const auto& item : n.items) {
        if (has_repeat(*item)) return true;
    }
    return false;
}

// The top-level members a reader must refuse: a key given twice, or one whose
// (first) value holds a repeat. Without a top-level object a repeat anywhere
// taints the whole value, named by the empty key.
std::set<std::string, std::less<>> tainted(const Node& root) {
    std::set<std::string, std::less<>> out;
    if (!root.is_object) {
        if (has_repeat(root)) out.insert(std::string());
        return out;
    }
    std::set<std::string_view> seen;
    for (const auto& [k, v] : root.members) {
        const bool repeated = !seen.insert(k).second;
        if (repeated || has_repeat(*v)) out.insert(k);
    }
    return out;
}

[[noreturn]] void mismatch(const char* what) {
    std::fprintf(stderr, "strict reader and its model differ: %s\n", what);
    std::abort();
}

void check_against_model(std::string_view text) {
    const auto record = parse_strict_json(text, RepeatedKeys::Record);
    const auto refuse = parse_strict_json(text, RepeatedKeys::Refuse);
    if (refuse) {
        if (!record) mismatch("refuse mode read what record mode refused");
        if (record->value != refuse->value) mismatch("the two modes read different values");
        if (!record->repeated_under.empty()) mismatch("record mode found a repeat refuse mode did not");
    }

    ModelBuilder model;
    const bool read =
        !text.starts_with("\xEF\xBB\xBF") &&
        json::sax_parse(text.begin(), text.end(), &model, json::input_format_t::json, /*strict=*/true);
    if (read != static_cast<bool>(record))
        mismatch(read ? "record mode refused a readable text" : "record mode read an unreadable text");
    if (!read) return;
    if (record->value != first_values(*model.root)) mismatch("record mode kept other values than the first");
    if (record->repeated_under != tainted(*model.root)) mismatch("record mode tainted other members");
    if (static_cast<bool>(refuse) == has_repeat(*model.root))
        mismatch("refuse mode and the repeats disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto file = parse_strict_json(text, RepeatedKeys::Refuse)) {
        if (auto settings = settings_from_json(file->value)) (void)settings_file_text(*settings);
    }
    check_against_model(text);

    const auto args = CommandArgs::parse("fuzz", text);
    (void)args.required("session", read_u64);
    (void)args.required("index", read_u32);
    (void)args.required("amountCents", read_i64);
    (void)args.required("accept", read_bool);
    (void)args.optional("password", read_text);
    (void)args.required("x", read_f32);
    (void)args.required("event", read_input_arg);
    (void)args.required("command", read_session_command_arg);
    (void)args.required("signal", read_call_signal);
    (void)args.required("settings", settings_from_json);
    return 0;
}
