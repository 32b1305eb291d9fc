/*
 * Checks the lookups that turn protocol numbers into names, the version comparison with its
 * mismatch text, and the device description built from an id and a name. The tests share no state
 * and need no order.
 */
#include <gtest/gtest.h>

#include "protocol/enum_names.h"
#include "protocol/version.h"

namespace kestavon::protocol {
namespace {

TEST(EnumNames, EveryNameAndOutOfRangeNumbersNameZero) {
    const char* codes[] = {"Unspecified",      "ProtocolIncompatible", "DeviceOffline", "DeviceUnknown",
                           "AuthRequired",     "AuthFailed",           "AuthLocked",    "PermissionDenied",
                           "RelayUnavailable", "RateLimited",          "Timeout",       "Internal",
                           "RejectedByUser",   "SessionExpired",       "NotSupported"};
    // The index is the wire number, so inserting or reordering a name here changes which number it
    // is checked against.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(error_code_name(i), codes[i]);
    // 15 is the first number past the error names. The negative and extreme values must be caught
    // at both ends of the range, not used as an index.
    for (int n : {15, 99, -1, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(error_code_name(n), "Unspecified") << n;
        EXPECT_EQ(normalized_error_code(n), 0) << n;
        EXPECT_EQ(action_kind_name(n), "Unspecified") << n;
        EXPECT_EQ(path_kind_name(n), "Unspecified") << n;
    }
    EXPECT_EQ(normalized_error_code(14), 14);
    const char* actions[] = {"Unspecified", "Screenshot", "Lock", "Restart", "Shutdown", "RequestKeyframe"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(action_kind_name(i), actions[i]);
    const char* paths[] = {"Unspecified", "Lan", "Direct", "P2p", "Relay"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(path_kind_name(i), paths[i]);
    // The first number past each of the two shorter lists.
    EXPECT_EQ(action_kind_name(6), "Unspecified");
    EXPECT_EQ(path_kind_name(5), "Unspecified");
    // The generated enumerations carry the same numbers.
    EXPECT_EQ(error_code_name(ERROR_CODE_NOT_SUPPORTED), "NotSupported");
    EXPECT_EQ(action_kind_name(ACTION_KIND_REQUEST_KEYFRAME), "RequestKeyframe");
    EXPECT_EQ(path_kind_name(PATH_KIND_RELAY), "Relay");
}

TEST(VersionMismatch, TextNamesBothVersionsOrTheMissingOne) {
    Version peer;
    peer.set_major(2);
    peer.set_minor(3);
    EXPECT_EQ(
        (VersionMismatch{own_version(), peer}).message(),
        "Protokoll inkompatibel: dieses Gerät spricht 1.0, die Gegenstelle 2.3. Bitte KESTAVON auf beiden "
        "Geräten aktualisieren.");
    // A peer without a version is passed as nullopt, and the text then says "keine Version" where
    // the number would stand.
    EXPECT_EQ(
        (VersionMismatch{own_version(), std::nullopt}).message(),
        "Protokoll inkompatibel: dieses Gerät spricht 1.0, die Gegenstelle keine Version. Bitte KESTAVON auf "
        "beiden Geräten aktualisieren.");
}

TEST(VersionMismatch, OnlyTheMajorNumberDecides) {
    Version v17;
    v17.set_major(1);
    v17.set_minor(7);
    Version v20;
    // The minor stays 0, as in our own 1.0, so only the major can cause the refusal below.
    v20.set_major(2);
    EXPECT_TRUE(is_compatible(&v17));
    EXPECT_FALSE(is_compatible(&v20));
    EXPECT_FALSE(is_compatible(nullptr));
}

TEST(OwnDeviceInfo, CarriesIdNameOsAndCoreVersion) {
    auto with_id = own_device_info(123456782, "Büro");
    EXPECT_TRUE(with_id.has_id());
    EXPECT_EQ(with_id.id().value(), 123456782u);
    EXPECT_EQ(with_id.name(), "Büro");
    EXPECT_EQ(with_id.os(), 2);
    EXPECT_EQ(with_id.os_version(), "");
    EXPECT_EQ(with_id.core_version(), "0.1.0");
    // Without an id the field stays absent, which differs from an id of 0.
    EXPECT_FALSE(own_device_info(std::nullopt, "x").has_id());
}

}  // namespace
}  // namespace kestavon::protocol
