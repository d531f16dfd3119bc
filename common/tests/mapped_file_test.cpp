// A file mapped for one reading: its bytes exactly, readable zeros after them whatever the
// file's size, and the file as it was when it is replaced meanwhile.
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include <unistd.h>

#include "common/atomic_file.h"
#include "common/mapped_file.h"
#include "testing/temporary_directory.h"

namespace zellori {
namespace {

TEST(MappedFile, HoldsTheFilesBytesWithZerosAfterThem) {
    testing::TemporaryDirectory directory;
    const auto path = directory.path() / "file";
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Sizes around page ends, where a mapping of the file alone has nothing readable after it.
    for (const std::size_t size :
         {std::size_t(0), std::size_t(1), page - 64, page - 1, page, page + 1, 3 * page}) {
        std::string contents(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            contents[i] = static_cast<char>('a' + i % 26);
        writeFileAtomically(path, contents);
        const MappedFile mapped(path, 64);
        EXPECT_EQ(mapped.bytes(), contents) << size;
        const char* after = mapped.bytes().data() + size;
        EXPECT_EQ(std::string(after, 64), std::string(64, '\0')) << size;
    }
}

TEST(MappedFile, KeepsTheFileAsItWasWhenItIsReplaced) {
    testing::TemporaryDirectory directory;
    const auto path = directory.path() / "file";
    writeFileAtomically(path, "the saved chats");
    const MappedFile mapped(path);
    writeFileAtomically(path, "x");
    EXPECT_EQ(mapped.bytes(), "the saved chats");
}

TEST(MappedFile, ReadsAFileItsFileSystemCannotMap) {
    // sysfs's attributes are regular files that refuse to be mapped, and their size says 4096.
    const std::filesystem::path path = "/sys/devices/system/cpu/online";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "no " << path;
    const MappedFile mapped(path, 64);
    EXPECT_EQ(mapped.bytes(), readFile(path));
    EXPECT_FALSE(mapped.bytes().empty());
    EXPECT_EQ(std::string(mapped.bytes().data() + mapped.bytes().size(), 64),
              std::string(64, '\0'));
}

TEST(MappedFile, NamesThePathOfWhatCannotBeMapped) {
    testing::TemporaryDirectory directory;
    for (const auto& path : {directory.path() / "missing", directory.path()}) {
        try {
            MappedFile mapped(path);
            ADD_FAILURE() << path;
        } catch (const std::system_error& error) {
            EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos)
                << error.what();
        }
    }
}

}  // namespace
}  // namespace zellori
