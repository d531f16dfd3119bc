// Prints the unified diff between two files the way the tool server makes it, so that a
// whole-process timing can be compared with `diff -U0` (bench/compare_diff.sh).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zellori_mcp/line_diff.h"

namespace {

// The file mapped in one call with its pages filled in at once: read() into fresh memory would
// take a page fault per page, which costs more than the diff of a page-sized text.
class Contents {
public:
    explicit Contents(const char* path) {
        const int file = open(path, O_RDONLY);
        struct stat status {};
        if (file < 0 || fstat(file, &status) != 0) {
            throw std::runtime_error(std::string(path) + ": " + std::strerror(errno));
        }
        size = static_cast<size_t>(status.st_size);
        if (size > 0) {
            void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file, 0);
            if (mapped == MAP_FAILED) {
                throw std::runtime_error(std::string(path) + ": " + std::strerror(errno));
            }
            bytes = static_cast<const char*>(mapped);
        }
        close(file);
    }
    Contents(const Contents&) = delete;
    Contents& operator=(const Contents&) = delete;
    ~Contents() {
        if (bytes != nullptr) {
            munmap(const_cast<char*>(bytes), size);
        }
    }

    std::string_view text() const { return {bytes, size}; }

private:
    const char* bytes = nullptr;
    size_t size = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_unified_diff OLD NEW\n");
        return 2;
    }
    try {
        const Contents from(argv[1]);
        const Contents to(argv[2]);
        for (const std::string& line :
             zellori::mcp::unifiedDiff(from.text(), to.text(), argv[2], argv[1])) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    return 0;
}
