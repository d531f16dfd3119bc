// zellori-fixture: the example hypermedia service on 127.0.0.1 that the app's local engine
// starts. Everything runs on one thread: one io_context is the service's serial queue.
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <asio.hpp>

#include "zellori_fixture/event_log.h"
#include "zellori_fixture/notes_store.h"
#include "zellori_fixture/private_file.h"
#include "zellori_fixture/server.h"
#include "zellori_fixture/service_options.h"
#include "zellori_fixture/site.h"

using namespace zellori::fixture;

// Prepares everything in order, then serves until the loop ends. Every return is a failure,
// because the service has no normal end of its own.
int main(int argc, char** argv) {
    ServiceOptions options;
    try {
        options = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const CommandLineError& error) {
        logLine(error.what());
        return EXIT_FAILURE;
    }

    NotesStore notes(options.stateFile);
    // Restoring comes before listening, so no request can see or overwrite a list not yet loaded.
    // An unreadable state file stops the start instead of beginning empty.
    try {
        notes.restore();
    } catch (const std::exception& error) {
        logLine(std::string("Cannot restore fixture notes: ") + error.what());
        return EXIT_FAILURE;
    }

    asio::io_context context(1);
    Site site(notes);
    Server server(context, site);
    try {
        server.listen(options.port);
        // The port is asked of the server after listening, not taken from the options, so the
        // origin names the port in use.
        site.setOrigin("http://127.0.0.1:" + std::to_string(server.port()));
    } catch (const std::system_error& error) {
        logLine("fixture failed: " + error.code().message());
        return EXIT_FAILURE;
    }
    // Written once the port is bound, so whoever reads the file gets a number that already belongs
    // to this service.
    if (options.portFile) {
        try {
            writePrivateFile(*options.portFile, std::to_string(server.port()) + "\n");
        } catch (const std::system_error& error) {
            logLine(std::string("Cannot publish fixture port: ") + error.what());
            return EXIT_FAILURE;
        }
    }
    logLine("fixture listening on " + site.origin());

    // Gives the context its first work; without any, run would return at once.
    server.accept();
    try {
        context.run();
    } catch (const std::system_error& error) {
        logLine("fixture failed: " + error.code().message());
    }
    return EXIT_FAILURE;
}
