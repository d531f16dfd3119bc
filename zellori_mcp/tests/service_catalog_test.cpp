/*
 * Covers the catalog of services: catalogPage builds the home and search pages from it, and
 * resolveAlias turns short names into addresses. Both find the catalog through the ZELLORI_CATALOG
 * variable, so a test first calls useCatalog(), which writes the JSON to a temporary file and
 * points the variable at it. failure() runs a call and returns its error text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "testing/temporary_directory.h"
#include "zellori_mcp/client_error.h"
#include "zellori_mcp/service_catalog.h"

namespace zellori::mcp {
namespace {

using nlohmann::json;

class ServiceCatalog : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("ZELLORI_CATALOG"); }

    void useCatalog(const std::string& text) {
        auto path = directory.path() / "catalog.json";
        // The stream is a temporary that closes at the end of the statement, so the text is
        // written out before anything reads the path.
        std::ofstream(path) << text;
        ::setenv("ZELLORI_CATALOG", path.c_str(), 1);
    }

    // Catches std::exception and not just ClientError, so errors of the JSON reader come back as
    // text too. An empty result means that nothing was thrown.
    static std::string failure(const std::function<void()>& action) {
        try {
            action();
            return "";
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    testing::TemporaryDirectory directory;
};

// The entries differ in how they can be opened: SSH has no alias and gets its name in lower case,
// Cloud Storage has a space in its name and is opened by address, Mail has an alias but no
// address, and the number 7 as alias leaves Bad without any, not even its name.
const char* catalog = R"([
  {"name":"SSH","description":"Secure shell sessions","uri":"https://ssh.example.com/app/start?x=1"},
  {"name":"Cloud Storage","description":"Buckets and OBJECTS","uri":"https://store.example.com/"},
  {"name":"Mail","alias":"post","description":"Letters"},
  {"name":"Bad","alias":7,"description":"No alias at all","uri":"https://bad.example.com/"}
])";

TEST_F(ServiceCatalog, HomePageListsServicesAndSearchesThem) {
    useCatalog(catalog);
    Page home = catalogPage("zellori://home/");
    EXPECT_EQ(home.origin, "zellori://home");
    EXPECT_EQ(home.markdown,
              "# Zellori services\n\nBrowse the registered services below, or use search. Open a "
              "service link with go to discover its controls. Registration does not prove a "
              "service is reachable.\n"
              "\n## SSH\nSecure shell sessions\n\nOpen: ssh\n"
              "\n## Cloud Storage\nBuckets and OBJECTS\n\nOpen: https://store.example.com/\n"
              "\n## Mail\nLetters\n\nNot configured: no service address is registered. This "
              "service cannot be opened yet.\n"
              "\n## Bad\nNo alias at all\n\nOpen: https://bad.example.com/\n"
              "\n[All services](zellori://home/)\n");
    ASSERT_EQ(home.controls.size(), 1u);
    EXPECT_EQ(home.controls[0].href, "zellori://home/");

    // The match ignores case and spans both fields: storage is found in the name, buckets in the
    // description.
    Page search = catalogPage("zellori://home/?q=storage%20buckets");
    EXPECT_NE(search.markdown.find("## Cloud Storage"), std::string::npos);
    EXPECT_EQ(search.markdown.find("## SSH"), std::string::npos);
    EXPECT_NE(catalogPage("zellori://home/?q=nothing+here")
                  .markdown.find("\nNo matching services are registered.\n"),
              std::string::npos);
    EXPECT_EQ(search.uri, "zellori://home/?q=storage%20buckets");
}

TEST_F(ServiceCatalog, RefusesBadHomeURIsAndCatalogs) {
    ::unsetenv("ZELLORI_CATALOG");
    EXPECT_NE(catalogPage("zellori://home/").markdown.find("No matching services"),
              std::string::npos);
    for (const char* uri :
         {"zellori://home", "zellori://home/x", "zellori://home/?q=a&q=b", "zellori://home/?p=1",
          "zellori://other/", "zellori://home:1/", "zellori://home/#top", "zellori://u@home/"}) {
        EXPECT_EQ(failure([&] { catalogPage(uri); }), "Unknown Zellori home URI") << uri;
    }
    json big = json::array();
    for (int i = 0; i < 201; ++i) {
        big.push_back({{"name", "s" + std::to_string(i)}, {"description", "d"}});
    }
    // The row of spaces parses as an empty array, so its refusal is not a syntax error. In the
    // duplicate row, entry A has no alias and takes its name in lower case, which collides with
    // the explicit alias a of the next entry. A service address must also pass the origin rules,
    // as the http row shows.
    const std::pair<std::string, std::string> catalogs[] = {
        {big.dump(), "Invalid Zellori catalog"},
        {"[1]", "Invalid Zellori catalog"},
        {"{}", "Invalid Zellori catalog"},
        {"[" + std::string(1048577, ' ') + "]", "Invalid Zellori catalog"},
        {R"([{"name":"A","description":"x"},{"alias":"a","name":"b","description":"y"}])",
         "Duplicate Zellori alias: a"},
        {R"([{"name":"Fine"},{"description":"no name"}])",
         "Catalog entries require name and description"},
        {R"([{"name":"web","description":"d","uri":"http://web.example.com/"}])",
         "Use HTTPS (or explicit loopback HTTP): http://web.example.com"},
    };
    for (const auto& [text, message] : catalogs) {
        // Each row overwrites the same file, so the catalog has to be read anew on each call for
        // the messages to match.
        useCatalog(text);
        EXPECT_EQ(failure([] { catalogPage("zellori://home/"); }), message);
    }
    // Malformed JSON is reported in the JSON library's words, so the test asks only for some error
    // text.
    useCatalog("[");
    EXPECT_NE(failure([] { catalogPage("zellori://home/"); }), "");
}

TEST_F(ServiceCatalog, AliasesResolveAgainstTheServiceAddress) {
    useCatalog(catalog);
    // Full URIs pass unchanged. After an alias, a path replaces the whole registered path and
    // query, so SSH/sessions/s1 does not land under /app; a query keeps the path and replaces x=1;
    // a fragment keeps the path and drops the query.
    const std::pair<std::string, std::string> cases[] = {
        {"https://any.example.com/x", "https://any.example.com/x"},
        {"zellori://home/", "zellori://home/"},
        {"ssh", "https://ssh.example.com/app/start?x=1"},
        {"SSH/sessions/s1", "https://ssh.example.com/sessions/s1"},
        {"ssh?tab=2", "https://ssh.example.com/app/start?tab=2"},
        {"ssh#top", "https://ssh.example.com/app/start#top"},
    };
    for (const auto& [uri, resolved] : cases) {
        EXPECT_EQ(resolveAlias(uri), resolved) << uri;
    }
    // post is registered but has no address, which gives the same error as an unknown name. The
    // message shows the alias in lower case and without the path.
    EXPECT_EQ(failure([] { resolveAlias("post/x"); }),
              "Unknown or unconfigured Zellori alias: post");
    EXPECT_EQ(failure([] { resolveAlias("Nope"); }), "Unknown or unconfigured Zellori alias: nope");
    EXPECT_EQ(failure([] { resolveAlias("ssh?a b"); }), "Invalid alias query");
    ::unsetenv("ZELLORI_CATALOG");
    EXPECT_EQ(failure([] { resolveAlias("ssh"); }), "Unknown or unconfigured Zellori alias: ssh");
}

}  // namespace
}  // namespace zellori::mcp
