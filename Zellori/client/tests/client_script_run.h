// Runs one of the client scripts from the build tree's client directory the way the app does
// (by /bin/bash, in the work directory, with the turn's environment), with the scripted Claude
// or Codex stand-in as the model tool, and reads back what the stand-in recorded.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/temporary_directory.h"

namespace zellori::client::testing {

using nlohmann::json;

std::filesystem::path clientDirectory();

struct ScriptOutcome {
    std::optional<int> status;
    std::vector<json> lines;
    std::string errors;
};

// The example site on a free loopback port, stopped with the object.
class ExampleSite {
public:
    explicit ExampleSite(const std::filesystem::path& directory);
    const std::string& port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + port_; }
    std::string standardError() const { return process_.standardError(); }

private:
    std::filesystem::path portFile_;
    zellori::testing::ChildProcess process_;
    std::string port_;
};

class ClientScriptRun {
public:
    ClientScriptRun();

    // Writes the scripted Claude's scenario: {"steps": steps} plus `extra` members.
    void scriptClaude(const json& steps, const json& extra = json::object());
    // Asks for the example site the way the app does once it runs.
    void useExampleSite(const ExampleSite& site);

    std::vector<std::string> command(const std::string& script,
                                     const std::vector<std::string>& arguments) const;
    zellori::testing::ChildOptions options() const;
    // Runs the script to its end with standard input closed.
    ScriptOutcome run(const std::string& script, const std::vector<std::string>& arguments);

    // The scripted Claude's records, and the first one with the member `name`.
    std::vector<json> records() const;
    json record(const std::string& name) const;

    zellori::testing::TemporaryDirectory directory;
    std::filesystem::path workDirectory;
    std::filesystem::path runtimeDirectory;
    std::filesystem::path pageFile;
    std::filesystem::path scenarioFile;
    std::filesystem::path recordFile;
    std::map<std::string, std::optional<std::string>> environment;
};

}  // namespace zellori::client::testing
