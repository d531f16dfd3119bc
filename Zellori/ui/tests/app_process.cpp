// Runs the built app as a process, in its snapshot mode or as a user starts it, for tests.
#include "Zellori/ui/tests/app_process.h"

#include <sys/stat.h>

#include "testing/test_files.h"

namespace zellori::testing {

// Starts the built app as a child process in a temporary folder of its own and gathers what a test
// needs afterwards. start() puts together the command and the environment; run() builds on it,
// reading the output and waiting for the exit; busyLayout() builds on run() and reads the file the
// app leaves beside its picture. Each run() replaces output and standardError, so a test looks at
// them before the next one.
AppProcess::AppProcess() {
    // The app may run as another user; it gets the folder to itself either way.
    ::chmod(root().c_str(), 0777);
}

std::optional<int> AppProcess::run(
    const std::map<std::string, std::optional<std::string>>& environment,
    const std::vector<std::string>& arguments, bool asRoot) {
    const std::unique_ptr<ChildProcess> app = start(environment, arguments, asRoot);
    // Reading comes before waiting: a child blocked on a full pipe could not exit.
    output = app->readRemainingOutput(std::chrono::seconds(60));
    std::optional<int> status = app->wait(std::chrono::seconds(10));
    standardError = app->standardError();
    return status;
}

std::unique_ptr<ChildProcess> AppProcess::start(
    const std::map<std::string, std::optional<std::string>>& environment,
    const std::vector<std::string>& arguments, bool asRoot) const {
    std::vector<std::string> command = {builtProgram("Zellori").string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (!asRoot)
        command = withoutRoot(std::move(command));

    ChildOptions options;
    options.workingDirectory = root();
    options.environment = {{"QT_QPA_PLATFORM", "offscreen"},
                           {"HOME", root().string()},
                           {"XDG_CONFIG_HOME", path("config").string()},
                           {"XDG_DATA_HOME", path("share").string()},
                           {"XDG_RUNTIME_DIR", std::nullopt},
                           {"ZELLORI_DATA_DIR", std::nullopt},
                           {"ZELLORI_CHAT_ORIGIN", std::nullopt}};
    // Assigned after the defaults, so that the caller's values win.
    for (const auto& [name, value] : environment)
        options.environment[name] = value;
    for (const char* name :
         {"ZELLORI_SNAPSHOT", "ZELLORI_SNAPSHOT_MODE", "ZELLORI_LAYOUT_BUSY",
          "ZELLORI_SNAPSHOT_ENGINE", "ZELLORI_SNAPSHOT_SIZE", "ZELLORI_SNAPSHOT_PROMPT",
          "ZELLORI_SNAPSHOT_SCREEN", "ZELLORI_SNAPSHOT_PALETTE", "ZELLORI_SNAPSHOT_WINDOW"}) {
        // try_emplace keeps what the caller set: with busyLayout(), ZELLORI_SNAPSHOT_SIZE stays
        // while ZELLORI_SNAPSHOT_PROMPT becomes nullopt.
        options.environment.try_emplace(name, std::nullopt);
    }
    return std::make_unique<ChildProcess>(command, options);
}

nlohmann::json AppProcess::busyLayout(const std::string& size) {
    const std::string picture = path("busy-" + size + ".png").string();
    run({{"ZELLORI_SNAPSHOT", picture},
         {"ZELLORI_SNAPSHOT_MODE", "layout"},
         {"ZELLORI_LAYOUT_BUSY", "1"},
         {"ZELLORI_DATA_DIR", path("data-" + size).string()},
         {"ZELLORI_SNAPSHOT_SIZE", size}});
    const std::string layout = readText(picture + ".layout.json");
    // An empty text would make parse() throw; null lets the caller's is_object() check fail along
    // with the app's output instead.
    return layout.empty() ? nlohmann::json() : nlohmann::json::parse(layout);
}

}  // namespace zellori::testing
