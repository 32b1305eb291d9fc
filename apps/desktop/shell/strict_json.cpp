#include "shell/strict_json.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace kestavon::desktop {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxDepth = 128;

class StrictBuilder final : public nlohmann::json_sax<json> {
public:
    explicit StrictBuilder(RepeatedKeys repeated) : repeated_(repeated) {}

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        // A key inside a dropped value belongs to that value, not to the
        // object the value was dropped from.
        if (skipping_ > 0) return true;
        Frame& f = stack_.back();
        if (f.node->contains(k)) {
            if (repeated_ == RepeatedKeys::Refuse) return fail(fmt::format("repeated key `{}`", k));
            mark_repeated(k);
            f.skip_value = true;
        }
        f.key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (error_.empty()) error_ = ex.what();
        return false;
    }

    json take() { return std::move(root_); }
    std::set<std::string, std::less<>> take_repeated() { return std::move(repeated_under_); }
    const std::string& error() const { return error_; }

private:
    struct Frame {
        json* node;
        std::string key;          // the member being read, in an object
        bool skip_value = false;  // a repeated key's value: read but not kept
        std::string top_key;      // the top-level member this frame lies under
    };

    bool fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        return false;
    }

    void mark_repeated(const std::string& key) {
        // A repeated top-level key taints itself; a deeper one the top-level
        // member it lies under. Without a top-level object there is nothing
        // to single out and the whole value is tainted.
        if (stack_.size() == 1) {
            if (root_.is_object()) repeated_under_.insert(key);
            else repeated_under_.insert(std::string());
        } else {
            repeated_under_.insert(stack_.back().top_key);
        }
    }

    // The place where the next value goes, or none when it is to be dropped.
    std::optional<json*> slot() {
        if (stack_.empty()) return &root_;
        Frame& f = stack_.back();
        if (f.node->is_array()) {
            f.node->push_back(json());
            return &f.node->back();
        }
        if (f.skip_value) {
            f.skip_value = false;
            return std::nullopt;
        }
        return &(*f.node)[f.key];
    }

    bool put(json v) {
        if (skipping_ > 0) return true;
        auto s = slot();
        if (s) **s = std::move(v);
        return true;
    }

    bool open(json container) {
        if (stack_.size() + skipping_ >= kMaxDepth) return fail("nested too deeply");
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        auto s = slot();
        if (!s) {
            skipping_ = 1;
            return true;
        }
        **s = std::move(container);
        std::string top_key;
        if (stack_.size() == 1) top_key = stack_.back().key;
        else if (stack_.size() > 1) top_key = stack_.back().top_key;
        stack_.push_back(Frame{*s, {}, false, std::move(top_key)});
        return true;
    }

    bool close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        stack_.pop_back();
        return true;
    }

    RepeatedKeys repeated_;
    json root_;
    std::vector<Frame> stack_;
    std::size_t skipping_ = 0;  // depth inside a dropped container value
    std::set<std::string, std::less<>> repeated_under_;
    std::string error_;
};

}  // namespace

rt::Result<StrictJson, std::string> parse_strict_json(std::string_view text, RepeatedKeys repeated) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return rt::err(std::string("byte-order mark before the JSON value"));
    }
    StrictBuilder builder(repeated);
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                    /*strict=*/true);
    if (!ok) {
        std::string error = builder.error();
        if (error.empty()) error = "invalid JSON";
        return rt::err(std::move(error));
    }
    StrictJson out;
    out.value = builder.take();
    out.repeated_under = builder.take_repeated();
    return out;
}

}  // namespace kestavon::desktop
