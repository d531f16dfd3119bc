// Files that tests write and read back.
#include "testing/test_files.h"

#include <fstream>
#include <sstream>

namespace zellori::testing {

void writeExecutable(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode changes. Linux refuses to run a file that is still open for writing.
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    // For a missing file nothing is inserted and the text stays empty; no exception is thrown.
    text << file.rdbuf();
    return text.str();
}

std::vector<nlohmann::json> readJSONLines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        // Parsing without exceptions marks a blank or half-written line as discarded, and the
        // check below skips it.
        nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded())
            lines.push_back(std::move(parsed));
    }
    return lines;
}

}  // namespace zellori::testing
