#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "shell/dispatcher.h"

namespace kestavon::desktop {
namespace {

// The commands by name, each with its argument keys in the order the frame
// reads them: the form the page's client is held to.
std::string written_table() {
    std::vector<const CommandEntry*> entries;
    for (const auto& entry : command_table()) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->name < b->name; });
    nlohmann::ordered_json table = nlohmann::ordered_json::object();
    for (const auto* entry : entries) {
        nlohmann::ordered_json keys = nlohmann::ordered_json::object();
        for (const auto& key : entry->keys)
            keys[std::string(key.key)] = key.required ? "required" : "optional";
        table[std::string(entry->name)] = std::move(keys);
    }
    return table.dump(2) + "\n";
}

TEST(CommandTable, TheCheckedInTableIsTheOneTheDeclarationsWrite) {
    std::set<std::string_view> names;
    for (const auto& entry : command_table()) {
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " is declared twice";
        std::set<std::string_view> keys;
        for (const auto& key : entry.keys)
            EXPECT_TRUE(keys.insert(key.key).second) << entry.name << " " << key.key;
    }

    const std::string written = written_table();
    std::ifstream in(KESTAVON_COMMAND_TABLE_FILE, std::ios::binary);
    ASSERT_TRUE(in) << KESTAVON_COMMAND_TABLE_FILE;
    std::ostringstream checked_in;
    checked_in << in.rdbuf();
    if (checked_in.str() != written) {
        // Beside the test program, to be copied over the checked-in file
        // once the change is meant (the page's client follows it).
        std::ofstream("command_table.json", std::ios::binary) << written;
    }
    EXPECT_EQ(checked_in.str(), written)
        << "the declarations write " << std::filesystem::absolute("command_table.json").string();
}

}  // namespace
}  // namespace kestavon::desktop
