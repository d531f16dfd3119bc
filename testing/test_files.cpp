// Files that tests write and read back.
#include "testing/test_files.h"

#include <fstream>
#include <sstream>

namespace zellori::testing {

void writeExecutable(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace zellori::testing
