// Libraries loaded when first needed: their functions by name, and errors that say which library
// failed and how.
#include "common/loaded_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace zellori {
namespace {

// Takes a plain function pointer, so only lambdas without captures fit; an exception of another
// type passes through to the test.
std::string failureOf(void (*attempt)()) {
    try {
        attempt();
    } catch (const std::runtime_error& failure) {
        return failure.what();
    }
    return "no failure";
}

TEST(LoadedLibrary, FindsFunctionsByNameAndNamesTheLibraryWhenItCannot) {
    const LoadedLibrary libc("libc.so.6", "the C library");
    decltype(&std::strlen) length = nullptr;
    libc.resolve("strlen", length);
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("zellori"), 7u);

    const std::string missing =
        failureOf([] { LoadedLibrary("libzellori-none.so.0", "the test library"); });
    // rfind from position 0 can match only at the start, so this checks the prefix; what follows
    // is the dynamic linker's own wording, searched below just for the file name.
    EXPECT_EQ(missing.rfind("Cannot load the test library: ", 0), 0u) << missing;
    EXPECT_NE(missing.find("libzellori-none.so.0"), std::string::npos) << missing;

    // Here the library loads and the lookup throws; that message holds no linker text, so it is
    // compared whole.
    EXPECT_EQ(failureOf([] {
                  void (*function)() = nullptr;
                  LoadedLibrary("libc.so.6", "the C library").resolve("zellori_none", function);
              }),
              "the C library lacks zellori_none");
}

}  // namespace
}  // namespace zellori
