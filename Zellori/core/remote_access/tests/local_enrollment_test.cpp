// This computer's remote-access identity and the checks of its stored enrollment record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Zellori/core/remote_access/access_error.h"
#include "Zellori/core/remote_access/local_enrollment.h"
#include "common/base64.h"
#include "common/hex.h"

namespace zellori {
namespace {

using nlohmann::json;

// An OpenSSH public key line is the type name, a space and the Base64 of a binary blob. The blob
// repeats the name after its length (0x0b, 11 bytes), then holds the key after its length (0x20,
// 32 bytes). The literal contains zero bytes, so its size is given by hand: 4 + 11 + 4 = 19.
// Without it the string would end at the first zero.
const std::string hostKey =
    "ssh-ed25519 " +
    encodeBase64(std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, 'h'));

// The valid record that the decode tests start from. It leaves clientKey and revocationPending
// unset, which the first encoding test relies on.
RemoteAccessLocalEnrollment sample() {
    RemoteAccessLocalEnrollment enrollment;
    enrollment.identity = {std::string(32, 'a'), std::string(64, '0')};
    enrollment.hostKey = hostKey;
    enrollment.name = "Studio";
    enrollment.user = "alice";
    enrollment.enabled = true;
    return enrollment;
}

// The sizes passed to isHexLower are in bytes: 16 bytes are the 32 characters of the sample's id,
// and 32 bytes the 64 characters of its secret.
TEST(RemoteAccessIdentity, IsFreshLowerCaseHex) {
    const RemoteAccessIdentity first = RemoteAccessIdentity::make();
    const RemoteAccessIdentity second = RemoteAccessIdentity::make();
    EXPECT_TRUE(isHexLower(first.id, 16));
    EXPECT_TRUE(isHexLower(first.secret, 32));
    EXPECT_NE(first.id, second.id);
    EXPECT_NE(first.secret, second.secret);
}

TEST(RemoteAccessLocalEnrollment, EncodesOnlyTheKeysItHasAndReadsThemBack) {
    RemoteAccessLocalEnrollment enrollment = sample();
    // The encoded text is parsed rather than compared, so the test depends on which keys exist and
    // not on their order or spacing.
    const json plain = json::parse(enrollment.encoded());
    EXPECT_FALSE(plain.contains("clientKey"));
    EXPECT_FALSE(plain.contains("revocationPending"));
    EXPECT_EQ(RemoteAccessLocalEnrollment::decode(enrollment.encoded(), "alice"), enrollment);

    // The second round trip sets the optional fields and turns enabled off, so a field that decode
    // dropped would come back with its default and break the equality.
    enrollment.clientKey = hostKey;
    enrollment.enabled = false;
    enrollment.revocationPending = true;
    EXPECT_EQ(RemoteAccessLocalEnrollment::decode(enrollment.encoded(), "alice"), enrollment);
}

TEST(RemoteAccessLocalEnrollment, RefusesRecordsThatFailTheirChecks) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string message;
    };
    const std::string invalidIdentity = "Invalid remote access identity. Pair this computer again.";
    // Each case spoils one field of an otherwise valid record, so the message can be traced to
    // that field. The upper-case id has the right length and is refused for its letters alone,
    // while the secret of 62 characters is one byte short.
    const Case cases[] = {
        {"upper-case id", [](json& r) { r["identity"]["id"] = std::string(32, 'A'); },
         invalidIdentity},
        {"short secret", [](json& r) { r["identity"]["secret"] = std::string(62, '0'); },
         invalidIdentity},
        {"host key with a comment", [](json& r) { r["hostKey"] = hostKey + " root@host"; },
         "Invalid Ed25519 SSH public key."},
        {"client key of another type", [](json& r) { r["clientKey"] = "ssh-rsa AAAA"; },
         "Invalid Ed25519 SSH public key."},
        {"another user", [](json& r) { r["user"] = "bob"; },
         "Device enrollment belongs to another login user."},
        {"no enabled flag", [](json& r) { r.erase("enabled"); }, "json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is built again for each case, so that no change carries over into the next
        // one.
        json record = json::parse(sample().encoded());
        c.change(record);
        // No case expects this text, so a decode that accepts a spoiled record fails its case.
        std::string message = "no failure";
        try {
            RemoteAccessLocalEnrollment::decode(record.dump(), "alice");
        } catch (const RemoteAccessSetupFailure& failure) {
            message = failure.message().toStdString();
        } catch (const RemoteAccessError& error) {
            message = error.description().toStdString();
        } catch (const json::exception&) {
            // A missing key surfaces as the JSON library's own exception. Its kind is checked
            // here, not its wording.
            message = "json";
        }
        EXPECT_EQ(message, c.message);
    }
}

// The record holds the device's secret: a record that is not JSON says so without quoting the
// bytes the parser read last.
TEST(RemoteAccessLocalEnrollment, AParseErrorNeverQuotesTheRecord) {
    RemoteAccessLocalEnrollment enrollment = sample();
    // The prefix and the run of b's are easy to search for in a message, and 6 + 58 keeps the
    // secret at its 64 characters.
    enrollment.identity.secret = "5ec7e7" + std::string(58, 'b');
    const std::string record = enrollment.encoded();
    const std::size_t secret = record.find(enrollment.identity.secret);
    // The cuts below add to this position. With npos the sum would wrap around to a small offset
    // and break the record in some other place.
    ASSERT_NE(secret, std::string::npos);
    // The break comes 40 characters into the secret, after the prefix and 34 b's, so a parser that
    // quotes what it read last would quote the secret. The second and third texts replace one and
    // two bytes and then go on with the rest.
    const std::string broken[] = {
        record.substr(0, secret + 40),                                            // cut short
        record.substr(0, secret + 40) + '\x01' + record.substr(secret + 41),      // control byte
        record.substr(0, secret + 40) + "\xff\xfe" + record.substr(secret + 42),  // not UTF-8
    };
    for (const std::string& text : broken) {
        std::string message = "no failure";
        try {
            RemoteAccessLocalEnrollment::decode(text, "alice");
        } catch (const std::exception& error) {
            message = error.what();
        }
        // Requiring a parse error keeps the two searches below from passing merely because decode
        // failed for another reason or did not fail.
        EXPECT_NE(message.find("parse error"), std::string::npos) << message;
        EXPECT_EQ(message.find("5ec7e7"), std::string::npos) << message;
        EXPECT_EQ(message.find("bbbb"), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace zellori
