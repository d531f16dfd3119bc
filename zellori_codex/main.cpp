// zellori-codex PROMPT: runs one Codex turn whose only tool is zellori and prints it as event
// lines; every failure ends in a "turn.failed" line and status 1.
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "common/file_descriptor.h"
#include "zellori_codex/event_output.h"
#include "zellori_codex/process_environment.h"
#include "zellori_codex/stop_signals.h"
#include "zellori_codex/turn_relay.h"

int main(int argc, char** argv) {
    using namespace zellori::codex;
    std::string failure;
    try {
        installStopSignals();
        // A child that dies must turn a write to it into an error, not end the bridge.
        ::signal(SIGPIPE, SIG_IGN);
        run(std::vector<std::string>(argv + 1, argv + argc), currentEnvironment());
        return 0;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    output({{"type", "turn.failed"}, {"error", {{"message", failure}}}});
    zellori::writeAll(2, failure + "\n");
    return 1;
}
