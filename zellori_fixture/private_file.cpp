/*
 * Finds which folders above the target are missing, makes them from the top down, then writes the
 * file.
 */
#include "zellori_fixture/private_file.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "common/atomic_file.h"

namespace zellori::fixture {
namespace {

void createMissingFolders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat status;
        if (::stat(p.c_str(), &status) == 0) {
            break;
        }
        missing.push_back(p);
        // The root is its own parent, so the walk would never end without this stop.
        if (p == p.parent_path()) {
            break;
        }
    }
    // Collected deepest first: with only a present, a/b/c needs a/b made before a/b/c.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST covers a folder that appeared after the stat.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(),
                                    "create directory " + it->string());
        }
    }
}

}  // namespace

void writePrivateFile(const std::filesystem::path& path, std::string_view bytes) {
    createMissingFolders(path.parent_path());
    writeFileAtomically(path, bytes, 0600);
}

}  // namespace zellori::fixture
