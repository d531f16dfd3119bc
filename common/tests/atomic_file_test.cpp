// Whole-file replacement: the mode, failures, a planted link and writers at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "common/atomic_file.h"
#include "testing/temporary_directory.h"

namespace zellori {
namespace {

// The names in `folder`, sorted.
std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(AtomicFile, ReplacesTheFileWithTheRequestedModeAndLeavesNoTemporary) {
    testing::TemporaryDirectory directory;
    auto path = directory.path() / "page.json";
    writeFileAtomically(path, "old", 0644);
    writeFileAtomically(path, "new contents", 0600);
    EXPECT_EQ(readFile(path), "new contents");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(namesIn(directory.path()), std::set<std::string>{"page.json"});
}

TEST(AtomicFile, FailureNamesThePathAndKeepsTheOldFile) {
    testing::TemporaryDirectory directory;
    auto missing = directory.path() / "no-such-dir" / "page.json";
    try {
        writeFileAtomically(missing, "x");
        FAIL() << "expected an error";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("no-such-dir/page.json."), std::string::npos)
            << error.what();
    }
    // A directory in the way of the rename: the temporary file is cleaned up.
    auto blocked = directory.path() / "blocked";
    std::filesystem::create_directories(blocked / "child");
    EXPECT_THROW(writeFileAtomically(blocked, "x"), std::system_error);
    EXPECT_EQ(namesIn(directory.path()), std::set<std::string>{"blocked"});
    EXPECT_EQ(namesIn(blocked), std::set<std::string>{"child"});
    EXPECT_THROW(readFile(missing), std::system_error);
}

// A link at the name the temporary copy once had, to a file elsewhere or to where one could be
// made, is left as it is, and nothing is written through it.
TEST(AtomicFile, PlantedLinkAtTheOldTemporaryNameIsNeitherFollowedNorChanged) {
    struct Case {
        const char* name;
        bool targetExists;
    };
    for (const Case& c : {Case{"to a file", true}, Case{"to no file yet", false}}) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory directory;
        const auto folder = directory.path() / "folder";
        const auto outside = directory.path() / "outside";
        std::filesystem::create_directory(folder);
        if (c.targetExists)
            writeFileAtomically(outside, "the user's own file");
        const auto path = folder / "page.json";
        const auto link = folder / "page.json.tmp";
        std::filesystem::create_symlink(outside, link);

        writeFileAtomically(path, "new contents");

        EXPECT_EQ(readFile(path), "new contents");
        ASSERT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::read_symlink(link), outside);
        EXPECT_EQ(std::filesystem::exists(outside), c.targetExists);
        if (c.targetExists) {
            EXPECT_EQ(readFile(outside), "the user's own file");
        }
        EXPECT_EQ(namesIn(folder), (std::set<std::string>{"page.json", "page.json.tmp"}));
    }
}

// Two writers replace one file at the same time while a reader watches it: the reader only ever
// sees a whole file, and no write fails or leaves a temporary file behind.
TEST(AtomicFile, ConcurrentWritersNeverLeaveAHalfWrittenFile) {
    testing::TemporaryDirectory directory;
    const auto path = directory.path() / "conversations.json";
    const std::vector<std::string> contents = {std::string(128 * 1024, 'a'),
                                               std::string(96 * 1024, 'b')};
    writeFileAtomically(path, contents[0]);

    std::atomic<int> writing = 2;
    std::atomic<int> failures = 0;
    std::vector<std::thread> writers;
    for (const std::string& text : contents) {
        writers.emplace_back([&, text] {
            for (int i = 0; i < 20; ++i) {
                try {
                    writeFileAtomically(path, text);
                } catch (const std::system_error&) {
                    ++failures;
                }
            }
            --writing;
        });
    }
    int reads = 0;
    int partial = 0;
    while (writing > 0) {
        const std::string seen = readFile(path);
        ++reads;
        partial += seen == contents[0] || seen == contents[1] ? 0 : 1;
    }
    for (std::thread& writer : writers)
        writer.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(partial, 0) << "of " << reads << " reads";
    const std::string last = readFile(path);
    EXPECT_TRUE(last == contents[0] || last == contents[1]);
    EXPECT_EQ(namesIn(directory.path()), std::set<std::string>{"conversations.json"});
}

}  // namespace
}  // namespace zellori
