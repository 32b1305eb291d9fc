/*
 * Pins down the bytes and JSON of a device claim, because a signature holds only for the exact
 * bytes it was made over. An account id in text form becomes 16 bytes, which go into the signed
 * message with the device id and a time in milliseconds. The body then carries that same device id
 * and time beside the key and signature in hex.
 */
#include <gtest/gtest.h>

#include "account/device_claim.h"
#include "runtime/hex.h"

namespace kestavon::account {
namespace {

TEST(DeviceClaim, EveryTextFormOfTheAccountIdGivesTheSameBytes) {
    const std::string hyphenated = "0123abcd-4567-89ef-0123-456789abcdef";
    const auto expected = rt::array_from_hex<16>("0123abcd456789ef0123456789abcdef");
    for (const std::string& form : {hyphenated, std::string("{") + hyphenated + "}", "urn:uuid:" + hyphenated,
                                    std::string("0123ABCD-4567-89EF-0123-456789ABCDEF"),
                                    std::string("0123abcd456789ef0123456789abcdef"),
                                    std::string("{0123ABCD-4567-89ef-0123-456789ABCDEF}")}) {
        EXPECT_EQ(parse_uuid(form), expected) << form;
    }
    // Braces and the urn prefix go only around the hyphenated form. The last two cases are still
    // 36 characters long, so a length check alone would let them through.
    for (const std::string& bad :
         {std::string(""), hyphenated + "0", hyphenated.substr(1), std::string("0123abcd456789ef0123456789abcdef0"),
          std::string("0123abcd-456789ef-0123-456789abcdef"), std::string("0123abcd-4567-89ef-0123-456789abcdeg"),
          std::string("{") + hyphenated, "[" + hyphenated + "]", "URN:UUID:" + hyphenated,
          "urn:uuid:" + std::string("0123abcd456789ef0123456789abcdef"), std::string("{0123abcd456789ef0123456789abcdef}"),
          std::string("0123abcd_4567-89ef-0123-456789abcdef"), std::string(" ") + hyphenated.substr(1)}) {
        EXPECT_EQ(parse_uuid(bad), std::nullopt) << bad;
    }
}

TEST(DeviceClaim, MessageIsLabelUuidThenIdAndTimeLeastSignificantByteFirst) {
    const Uuid account = *rt::array_from_hex<16>("00112233445566778899aabbccddeeff");
    const auto m = claim_message(account, 0x0102030405060708ull, 0x1122334455667788ll);
    // 17 bytes of label, 16 of account id, 8 of device id and 8 of time make 49. The bytes within
    // each number all differ, so a wrong order shows: 0x0102030405060708 comes out as 08 07 down
    // to 01.
    ASSERT_EQ(m.size(), 49u);
    EXPECT_EQ(std::string(m.begin(), m.begin() + 17), kClaimContext);
    EXPECT_EQ(rt::hex_lower(std::span<const std::uint8_t>(m.data() + 17, 16)), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(rt::hex_lower(std::span<const std::uint8_t>(m.data() + 33, 16)), "08070605040302018877665544332211");
}

TEST(DeviceClaim, BodyKeysInOrderWithLowerCaseHex) {
    ClaimFields f;
    f.device_id = 123456789;
    f.name = "Büro";
    f.public_key.fill(0xAB);
    f.signature.fill(0xCD);
    f.signed_at_ms = 1700000000123;
    std::string key_hex, signature_hex;
    for (int i = 0; i < 32; ++i) key_hex += "ab";
    for (int i = 0; i < 64; ++i) signature_hex += "cd";
    // The keys stand in alphabetical order, and ü is written as plain UTF-8, not as an escape.
    EXPECT_EQ(claim_body(f).dump(), R"({"core_version":"0.1.0","device_id":123456789,"name":"Büro","os":"linux",)"
                                    R"("os_version":"","public_key_hex":")" +
                                        key_hex + R"(","signature_hex":")" + signature_hex +
                                        R"(","signed_at_ms":1700000000123})");
}

TEST(DeviceClaim, TimeInWholeMillisecondsAndNeverBeforeNineteenSeventy) {
    using std::chrono::system_clock;
    // The 999 microseconds are cut off, not rounded up to 124 milliseconds; a time before 1970
    // becomes 0 instead of a negative number.
    EXPECT_EQ(unix_millis(system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'999))),
              1'700'000'000'123);
    EXPECT_EQ(unix_millis(system_clock::time_point(std::chrono::milliseconds(-5))), 0);
    EXPECT_EQ(unix_millis(system_clock::time_point{}), 0);
}

}  // namespace
}  // namespace kestavon::account
