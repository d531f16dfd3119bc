/*
 * Checks that a URI is split into its parts with their spelling kept, such as the capital in the
 * host, and that query items come back unchanged after encoding and decoding.
 */
#include <gtest/gtest.h>

#include "zellori_mcp/uri_components.h"

namespace zellori::mcp {
namespace {

TEST(URIComponents, SplitsAnAbsoluteURI) {
    auto uri = URIComponents::parse("https://u@Host.example:8443/a/b?x=1&y#top");
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->scheme(), "https");
    EXPECT_EQ(uri->userInfo(), "u");
    EXPECT_EQ(uri->host(), "Host.example");
    EXPECT_EQ(uri->port(), "8443");
    EXPECT_EQ(uri->path(), "/a/b");
    EXPECT_EQ(uri->query(), "x=1&y");
    EXPECT_EQ(uri->fragment(), "top");
    EXPECT_EQ(uri->withoutQueryAndFragment(), "https://u@Host.example:8443/a/b");
    // The new query replaces the old one, and a missing fragment drops the old fragment together
    // with its #.
    EXPECT_EQ(uri->withQueryAndFragment("q=2", std::nullopt),
              "https://u@Host.example:8443/a/b?q=2");
}

TEST(URIComponents, ReadsIPLiteralsRelativeReferencesAndEmptyParts) {
    auto ip6 = URIComponents::parse("http://[::1]:80/p");
    ASSERT_TRUE(ip6);
    EXPECT_EQ(ip6->host(), "::1");
    EXPECT_EQ(ip6->path(), "/p");
    auto relative = URIComponents::parse("/x?y");
    ASSERT_TRUE(relative);
    EXPECT_FALSE(relative->scheme());
    EXPECT_EQ(relative->path(), "/x");
    // A bare ? and # give parts that are empty.
    auto lone = URIComponents::parse("zellori://home/?#");
    ASSERT_TRUE(lone);
    EXPECT_EQ(lone->query(), "");
    EXPECT_EQ(lone->fragment(), "");
    EXPECT_EQ(lone->path(), "/");
    EXPECT_FALSE(URIComponents::parse("https://a b/"));
    EXPECT_FALSE(URIComponents::parse("http://[::1/"));
}

TEST(QueryEncoding, EscapesSeparatorsAndSendsPlusAsPercent2B) {
    // The accented letter is two UTF-8 bytes and becomes two escapes. The item without a value is
    // written without =, unlike a in the last check, whose value is empty.
    std::vector<QueryItem> items = {{"q", "a+b & c=d#e%f"}, {"k", "\xc3\xa9/?:@"}, {"flag", {}}};
    std::string query = encodeQuery(items);
    EXPECT_EQ(query, "q=a%2Bb%20%26%20c%3Dd%23e%25f&k=%C3%A9/?:@&flag");
    EXPECT_EQ(decodeQuery(query), items);
    EXPECT_EQ(decodeQuery(""), std::vector<QueryItem>{});
    EXPECT_EQ(decodeQuery("a=&=b"), (std::vector<QueryItem>{{"a", ""}, {"", "b"}}));
}

}  // namespace
}  // namespace zellori::mcp
