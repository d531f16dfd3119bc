#include "Zellori/client/tests/client_script_run.h"

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "testing/test_files.h"

namespace zellori::client::testing {

using zellori::testing::builtProgram;

std::filesystem::path clientDirectory() {
    return ZELLORI_BUILD_CLIENT_DIR;
}

// portFile_ is declared before process_, so the path is ready when the command line is built from
// it; port_ can be filled only once the process has written the file.
ExampleSite::ExampleSite(const std::filesystem::path& directory)
    : portFile_(directory / "fixture-port"),
      process_({(clientDirectory() / "bin" / "zellori-fixture").string(), "0", "--port-file",
                portFile_.string()}) {
    // The port file is written before the site says it listens.
    EXPECT_TRUE(process_.waitForStandardError("fixture listening on")) << process_.standardError();
    std::string text = readFile(portFile_);
    // "8765\n" gives "8765"; without a line break find() returns npos and the whole text is kept.
    port_ = text.substr(0, text.find('\n'));
}

ClientScriptRun::ClientScriptRun()
    : workDirectory(directory.path() / "state" / "work"),
      runtimeDirectory(directory.path() / "state" / "runtime"),
      pageFile(directory.path() / "state" / "page.json"),
      scenarioFile(directory.path() / "scenario.json"),
      recordFile(directory.path() / "record.jsonl") {
    // The app creates the work directory; the runtime directory is left to the scripts.
    std::filesystem::create_directories(workDirectory);
    environment = {
        {"CLAUDE", builtProgram("scripted-claude").string()},
        {"ZELLORI_PAGE_FILE", pageFile.string()},
        {"ZELLORI_WORK_DIR", workDirectory.string()},
        {"ZELLORI_RUNTIME_DIR", runtimeDirectory.string()},
        {"ZELLORI_SKIP_FIXTURE", "1"},
        {"ZELLORI_SCRIPTED_CLAUDE_SCENARIO", scenarioFile.string()},
        {"ZELLORI_SCRIPTED_CLAUDE_RECORD", recordFile.string()},
        {"ZELLORI_DEMO", std::nullopt},
        {"ZELLORI_PORT", std::nullopt},
        {"ZELLORI_CATALOG", std::nullopt},
        {"ZELLORI_CODEX_RESUME", std::nullopt},
        {"ZELLORI_MCP", std::nullopt},
        {"ZELLORI_MARKUP_IN_TOOL", std::nullopt},
        {"ZELLORI_HTTP_AUTH_FILE", std::nullopt},
    };
    scriptClaude(json::array({{{"say", "Hello."}}}));
}

void ClientScriptRun::scriptClaude(const json& steps, const json& extra) {
    json scenario = extra;
    // Set after the copy, so a "steps" member in `extra` is overwritten.
    scenario["steps"] = steps;
    writeFileAtomically(scenarioFile, scenario.dump());
}

void ClientScriptRun::useExampleSite(const ExampleSite& site) {
    // emplace, not assignment: GCC 12 warns wrongly (-Wrestrict) about assigning a literal.
    environment["ZELLORI_DEMO"].emplace("1");
    environment["ZELLORI_PORT"] = site.port();
}

std::vector<std::string> ClientScriptRun::command(const std::string& script,
                                                  const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{"/bin/bash", (clientDirectory() / "bin" / script).string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

zellori::testing::ChildOptions ClientScriptRun::options() const {
    return {environment, workDirectory};
}

ScriptOutcome ClientScriptRun::run(const std::string& script,
                                   const std::vector<std::string>& arguments) {
    zellori::testing::ChildProcess child(command(script, arguments), options());
    child.closeInput();
    std::istringstream output(child.readRemainingOutput());
    ScriptOutcome outcome;
    outcome.status = child.wait();
    for (std::string line; std::getline(output, line);) {
        // With exceptions off, a bad line parses to a discarded value: the test fails but goes on,
        // and the line still counts in `lines`.
        json parsed = json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << line;
        outcome.lines.push_back(parsed);
    }
    outcome.errors = child.standardError();
    return outcome;
}

std::vector<json> ClientScriptRun::records() const {
    return zellori::testing::readJSONLines(recordFile);
}

json ClientScriptRun::record(const std::string& name) const {
    for (const json& line : records()) {
        if (line.contains(name)) {
            return line[name];
        }
    }
    // Null tells a caller that nothing was recorded under this name yet, which lets a test poll
    // for a record.
    return nullptr;
}

}  // namespace zellori::client::testing
