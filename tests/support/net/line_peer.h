#pragma once
// A program of the test's own that speaks in lines (the core peer, the NAT
// peer): what it printed so far, and waiting for a line of a given kind while
// keeping the lines passed over for later questions.

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/net/mdns_netns.h"

namespace kestavon::testsupport {

class LinePeer {
public:
    explicit LinePeer(std::unique_ptr<ChildProcess> p) : p_(std::move(p)) {}

    void send(const std::string& line) { p_->write_line(line); }

    // The first line not yet taken that starts with one of `prefixes`,
    // already printed or printed within `limit`; none after that.
    std::optional<std::string> wait_for_any(const std::vector<std::string>& prefixes,
                                            std::chrono::milliseconds limit) {
        const auto matches = [&](const std::string& text) {
            for (const auto& p : prefixes)
                if (text.rfind(p, 0) == 0) return true;
            return false;
        };
        for (auto& l : lines_)
            if (!l.taken && matches(l.text)) {
                l.taken = true;
                return l.text;
            }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0)) return std::nullopt;
            auto line = p_->read_line(left);
            if (!line) return std::nullopt;
            lines_.push_back({*line, false});
            if (matches(*line)) {
                lines_.back().taken = true;
                return line;
            }
        }
    }
    std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
        return wait_for_any({prefix}, limit);
    }
    // Reads whatever arrives within `d`.
    void drain(std::chrono::milliseconds d) { wait_for_any({}, d); }

    // Every line read so far that starts with `prefix`.
    std::vector<std::string> seen(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.text.rfind(prefix, 0) == 0) out.push_back(l.text);
        return out;
    }

    // The i-th blank-separated word of a line (0 is its kind).
    static std::string word(const std::string& line, std::size_t i) {
        std::istringstream in(line);
        std::string w;
        for (std::size_t k = 0; k <= i; ++k)
            if (!(in >> w)) return "";
        return w;
    }

private:
    struct Line {
        std::string text;
        bool taken;
    };
    std::unique_ptr<ChildProcess> p_;
    std::vector<Line> lines_;
};

}  // namespace kestavon::testsupport
