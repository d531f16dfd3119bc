// Runs the built app as a process, in its snapshot mode or as a user starts it, with its own
// home, for tests. The app refuses to run as root, so a test running as root starts it as the
// user nobody.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/temporary_directory.h"

namespace zellori::testing {

class AppProcess {
public:
    AppProcess();

    // The folder the app's home, data and pictures live in.
    const std::filesystem::path& root() const { return directory_.path(); }
    std::filesystem::path path(const std::string& name) const { return root() / name; }

    // Runs the app on the offscreen platform with `environment` on top of its own home and
    // waits for it to end; its exit status, or nothing when it did not end in time.
    std::optional<int> run(const std::map<std::string, std::optional<std::string>>& environment,
                           const std::vector<std::string>& arguments = {}, bool asRoot = false);
    // Starts the app as run() does, without waiting for it.
    std::unique_ptr<ChildProcess> start(
        const std::map<std::string, std::optional<std::string>>& environment,
        const std::vector<std::string>& arguments = {}, bool asRoot = false) const;

    // A layout snapshot of a busy chat at `size` ("1000x700"): the layout file, or null when
    // none was written.
    nlohmann::json busyLayout(const std::string& size);

    std::string output;
    std::string standardError;

private:
    TemporaryDirectory directory_;
};

}  // namespace zellori::testing
