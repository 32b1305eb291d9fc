// The schema checked by a second, independent protobuf implementation:
// Debian's python3-protobuf (pure Python) decodes every sample we encode,
// from modules generated from the same .proto files, compares it field by
// field, and encodes it again; we decode its encoding strictly and compare.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "protocol/decode.h"
#include "protocol/tests/sample_messages.h"
#include "runtime/hex.h"
#include "support/general/hex.h"

namespace kestavon::protocol {
namespace {

namespace fs = std::filesystem;
using testsupport::hex;

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The Python script's output line: {"label": "...", "hex": "..."}.
std::pair<std::string, std::string> parse_line(const std::string& line) {
    auto field = [&](const std::string& key) {
        const auto k = line.find("\"" + key + "\": \"");
        if (k == std::string::npos) return std::string();
        const auto start = k + key.size() + 5;
        return line.substr(start, line.find('"', start) - start);
    };
    return {field("label"), field("hex")};
}

TEST(SchemaCheck, IndependentImplementationAgreesFieldByField) {
    const auto samples = testing::all_samples();
    ASSERT_FALSE(samples.empty());
    const fs::path dir = fs::temp_directory_path() / ("kestavon-schema-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path in = dir / "samples.jsonl";
    const fs::path out = dir / "python.jsonl";
    std::map<std::string, const google::protobuf::Message*> by_label;
    {
        std::ofstream f(in);
        for (const auto& s : samples) {
            by_label[s.label] = s.message.get();
            f << "{\"type\": " << json_string(s.message->GetDescriptor()->full_name())
              << ", \"label\": " << json_string(s.label) << ", \"hex\": \"" << rt::hex_lower(encode(*s.message))
              << "\", \"fields\": " << testing::fields_as_json(*s.message) << "}\n";
        }
    }
    const std::string cmd = std::string(KESTAVON_PYTHON3) + " " + KESTAVON_SCHEMA_CHECK_PY + " " +
                            KESTAVON_PROTOCOL_PY_DIR + " " + in.string() + " " + out.string() + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string report;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) report += buf;
    const int status = ::pclose(p);
    EXPECT_EQ(status, 0) << report;

    // Python's encodings decode strictly to the very messages we sent.
    std::ifstream back(out);
    std::string line;
    std::size_t checked = 0;
    while (std::getline(back, line)) {
        auto [label, h] = parse_line(line);
        auto it = by_label.find(label);
        ASSERT_NE(it, by_label.end()) << line;
        std::unique_ptr<google::protobuf::Message> decoded(it->second->New());
        auto r = decode_into(*decoded, hex(h));
        ASSERT_TRUE(r.ok()) << label << ": " << r.error().message();
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, *it->second)) << label;
        ++checked;
    }
    EXPECT_EQ(checked, samples.size());
    if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace kestavon::protocol
