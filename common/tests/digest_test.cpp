/*
 * Checks SHA-256 and hexadecimal output against fixed values, and random UUIDs by their form and
 * by repetition.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/hex.h"
#include "common/sha256.h"
#include "common/uuid.h"

namespace zellori {
namespace {

TEST(Digest, Sha256MatchesKnownVectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexLower(std::string("\x00\xab\xff", 3)), "00abff");
}

TEST(RandomUUID, IsLowercaseVersion4AndFresh) {
    // The third group must begin with the version, 4, and the fourth with 8, 9, a or b, whose top
    // bits are the variant 10.
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string uuid = randomUUID();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace zellori
