/*
 * Checks the settings file from both sides and the values derived from it. Loading either takes a
 * well-formed file as it stands or, when the file is damaged or unreadable, warns, moves it aside
 * under a free name and returns defaults from environment and build values. Saving writes fixed
 * bytes by way of a temporary name, and a loaded copy must equal what was saved. The later tests
 * take Settings on to the rendezvous configuration and the device label, and end with the strict
 * JSON parser. Environment and build values are passed in as arguments, and files live in a fresh
 * temporary folder.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <functional>

#include "shell/settings_rules.h"
#include "shell/settings_file.h"
#include "shell/strict_json.h"
#include "test_env.h"

namespace kestavon::desktop {
namespace {

using testing::env_of;
using testing::LogLines;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A build that names no servers, so loaded values can come only from the file or the given
// environment.
const BuiltinDefaults kNoBuiltin{};
// 64 hex digits make 32 bytes. The first byte is 00 and the last ff, which the rendezvous test
// uses to check the decoding.
const std::string kKey64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Gives each of the six fields a value other than its default, so a field lost in writing or
// reading shows up in a comparison. The name holds quotes and an umlaut to exercise escaping.
Settings all_set() {
    Settings s;
    s.device_name = "Büro \"PC\"";
    s.rendezvous_addr = "rv.example:21116";
    s.rendezvous_key_hex = kKey64;
    s.start_minimized = true;
    s.stun_server = "stun:rv.example:3478";
    s.api_url = "https://api.example";
    return s;
}

struct ReadCase {
    const char* name;
    std::string file;
    std::optional<Settings> expected;  // none: refused (warning, defaults)
};

TEST(SettingsFile, ReaderAcceptsExactlyWhatTheFormatAllows) {
    Settings only_name;
    only_name.device_name = "n";
    Settings minimized;
    minimized.start_minimized = true;
    // Unknown keys are skipped whatever they hold, yet a repeated key refuses the whole file even
    // inside a skipped value. Key names match by exact case, so START_MINIMIZED is just an unknown
    // key and the flag stays false. Text fields accept null, but start_minimized takes only true
    // or false. Exactly one JSON object is allowed, with nothing but white space around it.
    const std::vector<ReadCase> cases = {
        {"empty object", "{}", Settings{}},
        {"every key", settings_file_text(all_set()), all_set()},
        {"null texts", R"({"device_name":null,"api_url":null})", Settings{}},
        {"extra keys skipped", R"({"x":[1,{"y":2}],"device_name":"n","z":null})", only_name},
        {"keys are case-sensitive", R"({"Device_Name":"x","START_MINIMIZED":true})", Settings{}},
        {"white space around", " \t\r\n{\"start_minimized\":true}\n ", minimized},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"repeated key", R"({"api_url":"a","api_url":"b"})", std::nullopt},
        {"repeated key in an unknown value", R"({"x":{"a":1,"a":2}})", std::nullopt},
        {"null start_minimized", R"({"start_minimized":null})", std::nullopt},
        {"string start_minimized", R"({"start_minimized":"true"})", std::nullopt},
        {"number start_minimized", R"({"start_minimized":1})", std::nullopt},
        {"number as text", R"({"device_name":5})", std::nullopt},
        {"object as text", R"({"api_url":{}})", std::nullopt},
        {"array", R"(["n","a","k",false,null,null])", std::nullopt},
        {"top-level string", R"("settings")", std::nullopt},
        {"top-level number", "42", std::nullopt},
        {"trailing garbage", "{} x", std::nullopt},
        {"two objects", "{}{}", std::nullopt},
        {"truncated", R"({"device_name":"n")", std::nullopt},
        {"empty file", "", std::nullopt},
        {"white space only", " \n\t ", std::nullopt},
        {"invalid UTF-8 in a text", "{\"device_name\":\"\xC3\"}", std::nullopt},
        {"comment", "{} // note", std::nullopt},
    };
    // The address from the environment tells the two outcomes apart. An accepted file is not
    // filled up from the defaults: `{}` gives an empty address, while a refused file gives
    // from-env:1.
    Settings defaults;
    defaults.rendezvous_addr = "from-env:1";
    const auto env = env_of({{"KESTAVON_RENDEZVOUS", "from-env:1"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.path() / "settings.json";
        write_file(path, c.file);
        LogLines log("kestavon_desktop_lib::settings");
        const Settings got = load_settings_from(path, env, kNoBuiltin);
        if (c.expected) {
            EXPECT_EQ(got, *c.expected);
            // An accepted file causes no log line and stays where it is.
            EXPECT_EQ(log.text(), "");
            EXPECT_TRUE(std::filesystem::exists(path));
        } else {
            EXPECT_EQ(got, defaults) << "defaults, not merged";
            const auto text = log.text();
            EXPECT_NE(text.find("warning settings.json unlesbar, Standardwerte error="), std::string::npos) << text;
            EXPECT_NE(text.find("settings.json.broken"), std::string::npos) << text;
            // The damaged file is moved with its bytes unchanged, which leaves the original name
            // free for the next save.
            EXPECT_EQ(read_file(dir.path() / "settings.json.broken"), c.file);
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
}

TEST(SettingsFile, MissingFileAndMissingDataDirectoryGiveTheDefaultsSilently) {
    TempDir dir;
    LogLines log("kestavon_desktop_lib::settings");
    EXPECT_EQ(load_settings_from(dir.path() / "settings.json", env_of({}), kNoBuiltin), Settings{});
    // Here the path itself has to come from the environment; with nothing to derive it from,
    // loading ends at the defaults without a warning.
    EXPECT_EQ(load_settings(env_of({}), kNoBuiltin), Settings{}) << "no HOME, no data directory";
    EXPECT_EQ(log.text(), "");
}

// A file that cannot be read is kept aside like a damaged one, so the next
// save cannot replace it; it may well be intact.
TEST(SettingsFile, UnreadableFilesAreMovedAsideWithTheWarningNamingWhere) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;  // puts the unreadable thing at the path
        std::string error;                                       // in the warning
        bool needs_non_root;
    };
    // The large file is 1,048,576 blanks plus two braces, two bytes over the limit and otherwise
    // valid JSON, so only its size can refuse it. The folder row has content inside, so moving it
    // aside must work for a folder that is not empty.
    const std::vector<Case> cases = {
        {"no read permission",
         [](const std::filesystem::path& p) {
             // Valid JSON that only lacks read permission, so its content can be compared once the
             // permission is back.
             write_file(p, "{\"device_name\":\"intakt\"}");
             ::chmod(p.c_str(), 0);
         },
         "Permission denied", true},
        {"over 1 MiB",
         [](const std::filesystem::path& p) { write_file(p, "{" + std::string(1 << 20, ' ') + "}"); },
         "größer als 1 MiB", false},
        {"a folder in its place (read error)",
         [](const std::filesystem::path& p) { std::filesystem::create_directories(p / "inside"); },
         "Is a directory", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && ::geteuid() == 0) continue;  // root reads files without read permission
        TempDir dir;
        const auto path = dir.path() / "settings.json";
        c.make(path);
        const auto kept = dir.path() / "settings.json.broken";
        LogLines log("kestavon_desktop_lib::settings");
        EXPECT_EQ(load_settings_from(path, env_of({}), kNoBuiltin), Settings{});
        const auto text = log.text();
        EXPECT_NE(text.find("warning settings.json unlesbar, Standardwerte error=\"" + c.error + "\""),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("kept=\"" + kept.string() + "\""), std::string::npos) << text;
        // symlink_status looks at the name itself, so even a dangling link left at the path would
        // count as present.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(kept)));
        // The save that follows writes a new file beside the kept one.
        ASSERT_TRUE(write_settings_file(path, all_set()));
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(kept)));
        // The move keeps the file's mode, so the kept copy is still unreadable until the owner's
        // permission is restored.
        if (std::string(c.name) == "no read permission") {
            ::chmod(kept.c_str(), 0600);
            EXPECT_EQ(read_file(kept), "{\"device_name\":\"intakt\"}");
        }
    }
}

// An earlier kept copy may hold the only intact settings: a later one takes
// the next free name, and the warning says which.
TEST(SettingsFile, AnEarlierKeptCopyIsNeverReplaced) {
    TempDir dir;
    const auto path = dir.path() / "settings.json";
    const auto env = env_of({});
    // Three damaged files in a row, told apart by their number, must end up under .broken,
    // .broken.1 and .broken.2 in that order.
    write_file(path, "{\"api_url\":1}");
    (void)load_settings_from(path, env, kNoBuiltin);
    write_file(path, "{\"api_url\":2}");
    (void)load_settings_from(path, env, kNoBuiltin);
    // A taken higher number does not matter: the lowest free name is .broken.2, and this file must
    // keep its content.
    write_file(dir.path() / "settings.json.broken.3", "a stranger's file");
    write_file(path, "{\"api_url\":3}");
    LogLines log("kestavon_desktop_lib::settings");
    (void)load_settings_from(path, env, kNoBuiltin);
    EXPECT_NE(log.text().find("kept=\"" + (dir.path() / "settings.json.broken.2").string() + "\""),
              std::string::npos)
        << log.text();
    EXPECT_EQ(read_file(dir.path() / "settings.json.broken"), "{\"api_url\":1}");
    EXPECT_EQ(read_file(dir.path() / "settings.json.broken.1"), "{\"api_url\":2}");
    EXPECT_EQ(read_file(dir.path() / "settings.json.broken.2"), "{\"api_url\":3}");
    EXPECT_EQ(read_file(dir.path() / "settings.json.broken.3"), "a stranger's file");
    EXPECT_FALSE(std::filesystem::exists(path));

    // A dangling link holds a name too: nothing is written through it.
    TempDir other;
    const auto p = other.path() / "settings.json";
    // A check that follows links would call this name free, because its target does not exist. The
    // copy must go to .broken.1, and the target must not come into being.
    std::filesystem::create_symlink(other.path() / "nowhere", other.path() / "settings.json.broken");
    // Valid JSON, but an array and not an object, so the file is refused and set aside.
    write_file(p, "[]");
    (void)load_settings_from(p, env, kNoBuiltin);
    EXPECT_EQ(read_file(other.path() / "settings.json.broken.1"), "[]");
    EXPECT_FALSE(std::filesystem::exists(other.path() / "nowhere"));
}

TEST(SettingsFile, WriterBytesAreFixed) {
    // Key order, the indent of two blanks and the missing final line break are all part of the
    // format. Unset texts are written as null and not left out.
    EXPECT_EQ(settings_file_text(Settings{}),
              "{\n"
              "  \"device_name\": null,\n"
              "  \"rendezvous_addr\": null,\n"
              "  \"rendezvous_key_hex\": null,\n"
              "  \"start_minimized\": false,\n"
              "  \"stun_server\": null,\n"
              "  \"api_url\": null\n"
              "}");
    // The umlaut is written as plain UTF-8, while the quotes inside the name are escaped.
    EXPECT_EQ(settings_file_text(all_set()),
              "{\n"
              "  \"device_name\": \"Büro \\\"PC\\\"\",\n"
              "  \"rendezvous_addr\": \"rv.example:21116\",\n"
              "  \"rendezvous_key_hex\": \"" +
                  kKey64 +
                  "\",\n"
                  "  \"start_minimized\": true,\n"
                  "  \"stun_server\": \"stun:rv.example:3478\",\n"
                  "  \"api_url\": \"https://api.example\"\n"
                  "}");
    Settings controls;
    controls.device_name = std::string("a\nb\tc\x01\\", 7);
    EXPECT_NE(settings_file_text(controls).find(R"("a\nb\tc\u0001\\")"), std::string::npos);
}

TEST(SettingsFile, SaveReplacesTheFileAndLeavesNoTemporaryAndNoBrokenCopyIsTouched) {
    TempDir dir;
    const auto path = dir.path() / "settings.json";
    write_file(path, "{\"api_url\":1}");
    (void)load_settings_from(path, env_of({}), kNoBuiltin);  // sets the damaged file aside
    ASSERT_TRUE(write_settings_file(path, all_set()));
    EXPECT_EQ(read_file(path), settings_file_text(all_set()));
    // The new content goes through settings.tmp in the same folder, and that name must be gone
    // after a successful save.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.tmp"));
    EXPECT_EQ(read_file(dir.path() / "settings.json.broken"), "{\"api_url\":1}");
    EXPECT_EQ(load_settings_from(path, env_of({}), kNoBuiltin), all_set());

    // Saving over an existing file replaces it whole: the fields set before come back empty, not
    // with their old values.
    ASSERT_TRUE(write_settings_file(path, Settings{}));
    EXPECT_EQ(load_settings_from(path, env_of({}), kNoBuiltin), Settings{});

    // The writer does not create a missing folder. The error names settings.tmp, the file it could
    // not write.
    const auto missing = write_settings_file(dir.path() / "no-such-folder" / "settings.json", Settings{});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("settings.tmp"), std::string::npos) << missing.error();
}

TEST(SettingsDefaults, EnvironmentThenBuildValuesAndNothingWhereTheBuildNamesNothing) {
    EXPECT_EQ(default_settings(env_of({}), kNoBuiltin), Settings{});

    BuiltinDefaults built;
    built.rendezvous_host = "rv.example";
    built.rendezvous_key_hex = kKey64;
    built.api_url = "https://api.example";
    Settings expected;
    // The build names only a host, so the port 21116 is added. With no STUN server named, one is
    // derived from the same host with port 3478.
    expected.rendezvous_addr = "rv.example:21116";
    expected.rendezvous_key_hex = kKey64;
    expected.stun_server = "stun:rv.example:3478";
    expected.api_url = "https://api.example";
    EXPECT_EQ(default_settings(env_of({}), built), expected);

    // A STUN server named by the build takes the place of the derived one; the other defaults stay
    // the same.
    built.stun_server = "stun:other.example:9";
    expected.stun_server = "stun:other.example:9";
    EXPECT_EQ(default_settings(env_of({}), built), expected);

    // A variable that is set wins over the build value even when empty. The key `ab` is passed on
    // unchecked, since defaults are only collected here and judged later by rendezvous_config.
    const auto env = env_of({{"KESTAVON_RENDEZVOUS", ""}, {"KESTAVON_RENDEZVOUS_KEY", "ab"}});
    const auto from_env = default_settings(env, built);
    EXPECT_EQ(from_env.rendezvous_addr, std::optional<std::string>(""));
    EXPECT_EQ(from_env.rendezvous_key_hex, std::optional<std::string>("ab"));
    auto config = rendezvous_config(from_env);
    // Succeeds although the key `ab` is far too short: an empty address ends the matter before the
    // key's form is looked at.
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->has_value()) << "an empty address means LAN only";

    // A value that is not valid UTF-8 counts as unset, so the build's address is used.
    const auto bad_utf8 = env_of({{"KESTAVON_RENDEZVOUS", "\xFF:1"}});
    EXPECT_EQ(default_settings(bad_utf8, built).rendezvous_addr, std::optional<std::string>("rv.example:21116"));
}

struct RendezvousCase {
    const char* name;
    std::optional<std::string> addr;
    std::optional<std::string> key;
    std::string outcome;  // "none", "ok:<address>", or the error text
};

TEST(RendezvousConfig, ChecksFormAndKeyWithoutResolving) {
    const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    // A missing or empty address or key means no rendezvous and is not an error. Blanks alone are
    // not empty: they go on to the form check, and the message quotes the trimmed text, hence the
    // empty quotation marks. Trimming also removes Unicode blanks such as U+00A0 and U+3000. Ports
    // run from 1 to 65535, and an IPv6 address needs brackets to set it apart from its port. The
    // address is checked before the key, so with both wrong its error is the one reported.
    const std::vector<RendezvousCase> cases = {
        {"no address", std::nullopt, kKey64, "none"},
        {"no key", "1.2.3.4:5", std::nullopt, "none"},
        {"empty address", "", kKey64, "none"},
        {"empty key", "1.2.3.4:5", "", "none"},
        {"address of blanks", "   ", kKey64, "Rendezvous-Adresse „“ ungültig (erwartet Host:Port)"},
        {"IPv4 literal", "192.0.2.7:21116", kKey64, "ok:192.0.2.7:21116"},
        {"IPv6 literal", "[2001:db8::1]:21116", kKey64, "ok:[2001:db8::1]:21116"},
        {"host name", "rv.example.org:21116", kKey64, "ok:rv.example.org:21116"},
        {"host that does not resolve", "no-such-host.invalid:21116", kKey64, "ok:no-such-host.invalid:21116"},
        {"trimmed", " \u00a0rv.example:1\u3000\n", " " + kKey64 + "\t", "ok:rv.example:1"},
        {"upper-case key", "rv.example:1", upper, "ok:rv.example:1"},
        {"no port", "rv.example", kKey64, "Rendezvous-Adresse „rv.example“ ungültig (erwartet Host:Port)"},
        {"port 0", "rv.example:0", kKey64, "Rendezvous-Adresse „rv.example:0“ ungültig (erwartet Host:Port)"},
        {"port too large", "rv.example:65536", kKey64,
         "Rendezvous-Adresse „rv.example:65536“ ungültig (erwartet Host:Port)"},
        {"port not a number", "rv.example:http", kKey64,
         "Rendezvous-Adresse „rv.example:http“ ungültig (erwartet Host:Port)"},
        {"blank inside", "rv example:1", kKey64,
         "Rendezvous-Adresse „rv example:1“ ungültig (erwartet Host:Port)"},
        {"bare IPv6", "2001:db8::1:5", kKey64,
         "Rendezvous-Adresse „2001:db8::1:5“ ungültig (erwartet Host:Port)"},
        {"broken brackets", "[2001:db8::1:5", kKey64,
         "Rendezvous-Adresse „[2001:db8::1:5“ ungültig (erwartet Host:Port)"},
        {"62-character key", "rv.example:1", kKey64.substr(2), "Serverschlüssel muss 64 Hex-Zeichen haben"},
        {"66-character key", "rv.example:1", kKey64 + "00", "Serverschlüssel muss 64 Hex-Zeichen haben"},
        {"non-hex key", "rv.example:1", "g" + kKey64.substr(1), "Serverschlüssel muss 64 Hex-Zeichen haben"},
        {"key of blanks", "rv.example:1", "  ", "Serverschlüssel muss 64 Hex-Zeichen haben"},
        {"address error first", "rv.example", "zz", "Rendezvous-Adresse „rv.example“ ungültig (erwartet Host:Port)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.rendezvous_addr = c.addr;
        s.rendezvous_key_hex = c.key;
        const auto r = rendezvous_config(s);
        if (c.outcome == "none") {
            ASSERT_TRUE(r) << r.error();
            EXPECT_FALSE(r->has_value());
        } else if (c.outcome.starts_with("ok:")) {
            ASSERT_TRUE(r) << r.error();
            ASSERT_TRUE(r->has_value());
            // The part after `ok:` is the address in its trimmed form, so the padded row must come
            // out as rv.example:1.
            EXPECT_EQ((*r)->address.text(), c.outcome.substr(3));
            // Both ends of the key show that the hex pairs are decoded in reading order; the
            // upper-case and padded keys must give the same bytes.
            EXPECT_EQ((*r)->key[0], 0x00);
            EXPECT_EQ((*r)->key[31], 0xff);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.outcome);
        }
    }
}

TEST(DeviceLabel, SettingThenVariablesThenHostNameThenFixedName) {
    // The host name lookup is passed in as a function, so its place in the order can be tested
    // without depending on the machine's own name.
    const auto host = [] { return std::optional<std::string>("host-from-system"); };
    const auto no_host = [] { return std::optional<std::string>(); };
    Settings named;
    named.device_name = " Büro ";
    Settings blank;
    blank.device_name = " \u00a0\t";
    const auto both = env_of({{"COMPUTERNAME", "CN"}, {"HOSTNAME", "HN"}});
    EXPECT_EQ(resolve_device_label(named, both, host), " Büro ") << "used with its blanks";
    // A setting made of blanks counts as not set. COMPUTERNAME then comes before HOSTNAME.
    EXPECT_EQ(resolve_device_label(blank, both, host), "CN");
    EXPECT_EQ(resolve_device_label(Settings{}, env_of({{"HOSTNAME", "HN"}}), host), "HN");
    // An empty variable still ends the search, giving an empty label and not the host name.
    EXPECT_EQ(resolve_device_label(Settings{}, env_of({{"COMPUTERNAME", ""}}), host), "")
        << "a set variable is used unchanged";
    // A variable that is not valid UTF-8 is passed over, and the search goes on with the next one.
    EXPECT_EQ(resolve_device_label(Settings{}, env_of({{"COMPUTERNAME", "\xFF"}, {"HOSTNAME", "HN"}}), host), "HN");
    EXPECT_EQ(resolve_device_label(Settings{}, env_of({}), host), "host-from-system");
    EXPECT_EQ(resolve_device_label(Settings{}, env_of({}), no_host), "KESTAVON-Gerät");
    EXPECT_TRUE(system_host_name().has_value());
}

TEST(StrictJson, RecordsRepeatedKeysUnderTheirTopLevelMember) {
    // In Record mode a repeated key does not stop the parse. What is noted is the top-level member
    // it lies under: b for itself, p for the inner x and c for the k inside its array, so x and k
    // do not appear.
    auto r = parse_strict_json(R"({"a":1,"p":{"x":true,"x":false},"b":2,"b":3,"c":[{"k":1,"k":2}]})",
                               RepeatedKeys::Record);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->repeated_under, (std::set<std::string, std::less<>>{"b", "c", "p"}));
    EXPECT_EQ(r->value["b"], 2) << "the first value stays";
    EXPECT_EQ(r->value["p"]["x"], true);
    EXPECT_EQ(r->value["a"], 1);

    // Nesting is limited: 200 levels fail even in the lenient mode, while 100 pass in the strict
    // one.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_FALSE(parse_strict_json(deep, RepeatedKeys::Record));
    EXPECT_TRUE(parse_strict_json(std::string(100, '[') + std::string(100, ']'), RepeatedKeys::Refuse));

    // This is 2^64, one more than an unsigned 64-bit integer can hold. It parses, but as a
    // floating-point number, so code that expects an integer has to check the type.
    auto big = parse_strict_json("18446744073709551616", RepeatedKeys::Refuse);
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->value.is_number_float()) << "past 2^64 - 1 a number is no integer";
}

}  // namespace
}  // namespace kestavon::desktop
