/*
 * Makes a uniquely named folder under the system's temporary directory and deletes it on
 * destruction, unlocking its contents first.
 */
#include "testing/temporary_directory.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace zellori::testing {

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zellori-test-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so it needs the string's own writable buffer, and
    // `pattern` then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Done before increment() descends into the entry, which needs these rights. Errors are
        // ignored because a destructor must not throw.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace zellori::testing
