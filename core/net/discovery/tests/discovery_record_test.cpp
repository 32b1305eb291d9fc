/*
 * Pins both directions of the LAN record format: service_info must write exact names, TXT order
 * and a cut device name, while txt_lookup and read_lan_txt must accept or reject single entries
 * and fall back to fixed defaults. The table-driven tests attach each case's description to a
 * failure through SCOPED_TRACE. The last test feeds the written record to the reader, so a change
 * to one side alone shows up there.
 */
#include "net/discovery/discovery_record.h"

#include <gtest/gtest.h>

#include "identity/utf8.h"

namespace kestavon::net {
namespace {

// Byte i is 0xa0 + i, so the 32 bytes read in hex as a0 to bf, the text the tests below spell out.
// As no two bytes are equal, a swapped or missing one shows up.
identity::PublicKey sample_key() {
    identity::PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
    return key;
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// Steps by the decoded length, which must be at least 1 even for an invalid byte, or the loop
// would not end.
std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += identity::decode_utf8(s.substr(i)).length) ++n;
    return n;
}

TEST(ServiceInfo, RecordNamesPortAndTxtInOrder) {
    LanAnnouncement a;
    a.device_id = 123456782;
    a.name = "Büro-PC";
    a.key = sample_key();
    a.os = 2;
    a.port = 50123;
    auto record = service_info(a);
    // An assertion, not an expectation: the lines below dereference the result, so the test has to
    // end here on failure.
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->service_type, "_kestavon._udp.local.");
    // The label is the first 8 key bytes as 16 hex digits; the full name and the host name are
    // built on the same label.
    EXPECT_EQ(record->instance_name, "a0a1a2a3a4a5a6a7");
    EXPECT_EQ(record->full_name, "a0a1a2a3a4a5a6a7._kestavon._udp.local.");
    EXPECT_EQ(record->host_name, "a0a1a2a3a4a5a6a7.local.");
    EXPECT_EQ(record->port, 50123);
    EXPECT_EQ(record->priority, 0);
    EXPECT_EQ(record->weight, 0);
    const std::vector<std::string> txt = {
        "v=1",
        "id=123456782",
        "key=a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf",
        "name=Büro-PC",
        "os=2",
    };
    // Compares the whole vector, so the order and number of entries are fixed as well as their
    // text.
    EXPECT_EQ(record->txt, txt);
}

TEST(ServiceInfo, UnregisteredDeviceAnnouncesEmptyIdAndNegativeOs) {
    LanAnnouncement a;
    a.key = sample_key();
    a.os = -3;
    auto record = service_info(a);
    ASSERT_TRUE(record.ok());
    // A missing ID leaves an empty entry instead of dropping it, so the later entries keep their
    // positions and os stays at index 4.
    EXPECT_EQ(record->txt[1], "id=");
    EXPECT_EQ(record->txt[4], "os=-3");
    EXPECT_EQ(record->port, 0);
}

// The name entry must stay one valid TXT string whatever the name holds; a
// longer one would make the daemon refuse the whole record.
TEST(ServiceInfo, NameIsCutToCharactersAndToOneTxtString) {
    struct Case {
        const char* what;
        std::string name;
        std::string announced;
    };
    const std::string four_byte = "\xF0\x9F\x98\x80";  // U+1F600
    // Two limits apply, 64 characters and 250 bytes of name. 64 four-byte characters need 256
    // bytes and 63 still need 252, so 62 remain with 248. With a leading "a", 62 of them make 249
    // bytes; one byte is left over, and a part of the next character must not fill it.
    const Case cases[] = {
        {"70 ASCII characters keep 64", repeat("a", 70), repeat("a", 64)},
        {"exactly 64 characters stay whole", repeat("b", 64), repeat("b", 64)},
        {"64 two-byte characters fit", repeat("ä", 64), repeat("ä", 64)},
        {"64 three-byte characters fit (192 bytes)", repeat("€", 64), repeat("€", 64)},
        {"64 four-byte characters are cut to fit 250 bytes", repeat(four_byte, 64), repeat(four_byte, 62)},
        {"a cut never splits a character", "a" + repeat(four_byte, 63), "a" + repeat(four_byte, 62)},
        {"empty name", "", ""},
        {"invalid bytes count as one character each", repeat("\xFF", 70), repeat("\xFF", 64)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LanAnnouncement a;
        a.key = sample_key();
        a.name = c.name;
        auto record = service_info(a);
        ASSERT_TRUE(record.ok());
        const std::string& entry = record->txt[3];
        EXPECT_EQ(entry, "name=" + c.announced);
        // The limit covers the whole entry, so the five bytes of "name=" count along with the
        // name.
        EXPECT_LE(entry.size(), kTxtStringMaxBytes);
        EXPECT_LE(count_chars(c.announced), kLanNameMaxChars);
        // A name that was invalid from the start keeps its bad bytes when cut, so validity is
        // demanded only where the input had it.
        if (identity::is_valid_utf8(c.name)) {
            EXPECT_TRUE(identity::is_valid_utf8(c.announced));
        }
    }
}

TEST(LanTxt, LookupIgnoresKeyCaseAndTakesTheFirstEntry) {
    // The entry with an empty key must not disturb the search, and the second name must not
    // replace the first although their keys differ in case.
    const std::vector<std::string> txt = {"=x", "Name=erster", "name=zweiter", "flag", "os"};
    EXPECT_EQ(txt_lookup(txt, "name"), std::optional<std::string_view>("erster"));
    EXPECT_EQ(txt_lookup(txt, "NAME"), std::optional<std::string_view>("erster"));
    // A key without an equals sign is present with an empty value, which differs from the absent
    // key below.
    EXPECT_EQ(txt_lookup(txt, "flag"), std::optional<std::string_view>(""));
    EXPECT_EQ(txt_lookup(txt, "id"), std::nullopt);
}

TEST(LanTxt, KeyEntry) {
    const std::string lower = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
    std::string upper = lower;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* what;
        std::vector<std::string> txt;
        bool accepted;
    };
    // The last three cases keep the length at 64, so only a check of the characters can reject
    // them. The sign case matters because a number parser that allows signs would read "+f" as 15.
    const Case cases[] = {
        {"lower-case hex", {"key=" + lower}, true},
        {"upper-case hex", {"key=" + upper}, true},
        {"key written KEY", {"KEY=" + lower}, true},
        {"missing", {"v=1"}, false},
        {"empty", {"key="}, false},
        {"63 characters", {"key=" + lower.substr(1)}, false},
        {"65 characters", {"key=" + lower + "0"}, false},
        {"a pair that is no hex number", {"key=" + lower.substr(0, 62) + "g0"}, false},
        {"a sign inside a pair", {"key=+f" + lower.substr(2)}, false},
        {"blank inside", {"key=" + lower.substr(0, 31) + " " + lower.substr(32)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fields = read_lan_txt(c.txt);
        EXPECT_EQ(fields.key.has_value(), c.accepted);
        // The key may be dereferenced only when one is expected; a rejected entry has to leave the
        // optional empty.
        if (c.accepted) {
            EXPECT_EQ(*fields.key, sample_key());
        }
    }
}

TEST(LanTxt, IdEntry) {
    struct Case {
        const char* what;
        std::vector<std::string> txt;
        std::optional<std::uint64_t> id;
    };
    // Digits alone are not enough: 18446744073709551616 is 2^64 and overflows, while one less fits
    // the type but is still refused as a device ID. 123456789 differs from the valid 123456782
    // only in its last digit, and leading zeros do not change the number.
    const Case cases[] = {
        {"valid device ID", {"id=123456782"}, 123456782},
        {"missing", {}, std::nullopt},
        {"empty", {"id="}, std::nullopt},
        {"no value at all", {"id"}, std::nullopt},
        {"letters", {"id=abc"}, std::nullopt},
        {"digits then letters", {"id=123456782x"}, std::nullopt},
        {"negative", {"id=-123456782"}, std::nullopt},
        {"blank around", {"id= 123456782"}, std::nullopt},
        {"above the 64-bit range", {"id=18446744073709551616"}, std::nullopt},
        {"largest 64-bit number is no device ID", {"id=18446744073709551615"}, std::nullopt},
        {"wrong check digit", {"id=123456789"}, std::nullopt},
        {"too short for a device ID", {"id=42"}, std::nullopt},
        {"leading zeros still read as the number", {"id=00123456782"}, 123456782},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_lan_txt(c.txt).id, c.id);
    }
}

TEST(LanTxt, NameEntry) {
    struct Case {
        const char* what;
        std::vector<std::string> txt;
        std::string name;
    };
    // A missing entry gives the default name, but a present one that is empty or invalid gives an
    // empty name. The reader does not apply the 64-character cut of the writer. "ab\xC3" ends in a
    // lead byte without its continuation, and "\xC0\xAF" is a two-byte spelling of the slash,
    // which UTF-8 forbids.
    const Case cases[] = {
        {"missing gives the default", {"v=1"}, "Gerät"},
        {"present but empty", {"name="}, ""},
        {"taken as it is, longer than 64 characters too", {"name=" + repeat("x", 100)}, repeat("x", 100)},
        {"multi-byte text", {"name=Küche 😀"}, "Küche 😀"},
        {"invalid UTF-8 reads as empty", {"name=ab\xC3"}, ""},
        {"overlong form is invalid", {"name=\xC0\xAF"}, ""},
        {"value keeps its own equals signs", {"name=a=b"}, "a=b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_lan_txt(c.txt).name, c.name);
    }
}

TEST(LanTxt, OsEntry) {
    struct Case {
        const char* what;
        std::vector<std::string> txt;
        std::int32_t os;
    };
    // Anything that is not wholly a 32-bit number reads as 0, the same as a missing entry; "1.5"
    // is not shortened to 1. The smallest value is written as a subtraction because 2147483648 by
    // itself does not fit a 32-bit int.
    const Case cases[] = {
        {"Linux", {"os=2"}, 2},
        {"minus three", {"os=-3"}, -3},
        {"smallest 32-bit", {"os=-2147483648"}, -2147483647 - 1},
        {"missing", {}, 0},
        {"empty", {"os="}, 0},
        {"letter", {"os=x"}, 0},
        {"out of the 32-bit range", {"os=99999999999"}, 0},
        {"just above the range", {"os=2147483648"}, 0},
        {"fraction", {"os=1.5"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_lan_txt(c.txt).os, c.os);
    }
}

// What one device writes, another reads back unchanged.
TEST(LanTxt, OwnRecordReadsBack) {
    LanAnnouncement a;
    a.device_id = 999999998;
    a.name = "Werkstatt";
    a.key = sample_key();
    a.os = 2;
    // The record is a temporary that ends with this statement, so the fields checked below must
    // own their data and not point into its TXT strings.
    const auto fields = read_lan_txt(service_info(a)->txt);
    EXPECT_EQ(fields.key, a.key);
    EXPECT_EQ(fields.id, a.device_id);
    EXPECT_EQ(fields.name, a.name);
    EXPECT_EQ(fields.os, a.os);
}

}  // namespace
}  // namespace kestavon::net
