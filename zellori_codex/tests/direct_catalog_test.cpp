// The model catalog copy that switches every model to direct tool use.
#include "zellori_codex/direct_catalog.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "testing/temporary_directory.h"
#include "zellori_codex/bridge_error.h"

namespace zellori::codex {
namespace {

using nlohmann::json;
using zellori::testing::TemporaryDirectory;

// Compared in full below, so a change to the wording of this error has to be made here as well.
const char* const unavailable =
    "Codex's model catalog is unavailable. Open Codex once while signed in, then retry Zellori.";

// Gives a test two separate places for a cache, one for CODEX_HOME and one for HOME, so it can
// tell which of them was read.
class DirectCatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(codexHome);
        std::filesystem::create_directories(userHome / ".codex");
    }

    // Must stay the first member: the paths below are initialised from it, and members are
    // initialised in declaration order.
    TemporaryDirectory directory;
    std::filesystem::path codexHome = directory.path() / "codex-home";
    std::filesystem::path userHome = directory.path() / "home";
    // The catalog copy is written to the temporary root itself, beside the two home directories.
    std::filesystem::path runtime = directory.path();
};

TEST_F(DirectCatalogTest, RewritesEveryModelAndKeepsTheirOtherMembers) {
    // The first model has a tool_mode to be replaced and an unrelated member to be kept. The
    // second has supports_search_tool set to true, which must become false. The top-level
    // fetched_at must disappear.
    writeFileAtomically(codexHome / "models_cache.json",
                        json({{"fetched_at", "2025"},
                              {"models",
                               {{{"slug", "a/b"}, {"tool_mode", "freeform"}, {"extra", {1, 2}}},
                                {{"slug", "c"}, {"supports_search_tool", true}}}}})
                            .dump());
    std::filesystem::path path = directCatalog({{"CODEX_HOME", codexHome}}, runtime);

    EXPECT_EQ(path, runtime / "direct-models.json");
    // The members forced onto both models, whether or not the source had them. The second model
    // has no tool_mode, for example, yet must come out with "direct".
    json direct = {{"tool_mode", "direct"},
                   {"multi_agent_version", nullptr},
                   {"apply_patch_tool_type", nullptr},
                   {"experimental_supported_tools", json::array()},
                   {"supports_search_tool", false},
                   {"include_skills_usage_instructions", false},
                   {"include_plugin_usage_instructions", false},
                   {"include_apps_usage_instructions", false}};
    // Each expected model is the forced set plus what survives from its source. Insertion order
    // does not matter, since the JSON type keeps object keys sorted and so dumps the same bytes.
    json first = direct;
    first["slug"] = "a/b";
    first["extra"] = {1, 2};
    json second = direct;
    second["slug"] = "c";
    // Compact, sorted, "/" not escaped, and only "models" at the top.
    EXPECT_EQ(readFile(path), json({{"models", {first, second}}}).dump());
    struct stat info {};
    // An ASSERT, because info holds nothing worth checking if stat fails.
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask strips the file type bits and leaves the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DirectCatalogTest, FallsBackToDotCodexInTheUserHome) {
    writeFileAtomically(userHome / ".codex" / "models_cache.json",
                        json({{"models", {{{"slug", "m"}}}}}).dump());
    // CODEX_HOME is absent from this environment, so the lookup has to go through HOME and its
    // .codex directory.
    std::filesystem::path path = directCatalog({{"HOME", userHome}}, runtime);
    EXPECT_EQ(json::parse(readFile(path))["models"][0]["slug"], "m");
}

TEST_F(DirectCatalogTest, UnusableCachesFailWithTheUnavailableMessage) {
    // A cache in the user's home must not stand in for a missing one in CODEX_HOME.
    writeFileAtomically(userHome / ".codex" / "models_cache.json",
                        json({{"models", {{{"slug", "m"}}}}}).dump());
    // The empty optional means no cache file at all. The others fail at successive depths: the
    // text, the top-level type, an empty list, a models member that is no array, one bad element,
    // and a missing models member. The bad element rejects the whole catalog even though a usable
    // model stands before it.
    const std::optional<std::string> caches[] = {
        std::nullopt,
        "not json",
        "[]",
        R"({"models":[]})",
        R"({"models":{"slug":"m"}})",
        R"({"models":[{"slug":"m"},"other"]})",
        R"({"other":[{"slug":"m"}]})",
    };
    for (const auto& cache : caches) {
        // Clears the previous case's cache so that the empty optional really means a missing file.
        // Removing a file that is not there, as in the first round, is no error.
        std::filesystem::remove(codexHome / "models_cache.json");
        if (cache) {
            writeFileAtomically(codexHome / "models_cache.json", *cache);
        }
        try {
            directCatalog({{"CODEX_HOME", codexHome}, {"HOME", userHome}}, runtime);
            ADD_FAILURE() << "accepted " << cache.value_or("no file");
        } catch (const BridgeError& error) {
            EXPECT_EQ(error.description(), unavailable);
        }
    }
    // Checked once after the seven failures: none of them may leave an output file behind.
    EXPECT_FALSE(std::filesystem::exists(runtime / "direct-models.json"));
}

}  // namespace
}  // namespace zellori::codex
