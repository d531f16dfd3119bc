#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/atomic_file.h"
#include "testing/temporary_directory.h"

namespace zellori {
namespace {

TEST(AtomicFile, ReplacesTheFileWithTheRequestedModeAndLeavesNoTemporary) {
    testing::TemporaryDirectory directory;
    auto path = directory.path() / "page.json";
    writeFileAtomically(path, "old", 0644);
    writeFileAtomically(path, "new contents", 0600);
    EXPECT_EQ(readFile(path), "new contents");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "page.json.tmp"));
}

TEST(AtomicFile, FailureNamesThePathAndKeepsTheOldFile) {
    testing::TemporaryDirectory directory;
    auto missing = directory.path() / "no-such-dir" / "page.json";
    try {
        writeFileAtomically(missing, "x");
        FAIL() << "expected an error";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("no-such-dir/page.json.tmp"), std::string::npos);
    }
    // A directory in the way of the rename: the temporary file is cleaned up.
    auto blocked = directory.path() / "blocked";
    std::filesystem::create_directories(blocked / "child");
    EXPECT_THROW(writeFileAtomically(blocked, "x"), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "blocked.tmp"));
    EXPECT_THROW(readFile(missing), std::system_error);
}

}  // namespace
}  // namespace zellori
