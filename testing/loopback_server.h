// Starting a test's HTTP server on a free loopback port, in a thread of the test process.
#pragma once

#include <thread>

#include <httplib.h>

namespace zellori::testing {

// Binds `server` to a free loopback port and serves it on `thread`, returning once it listens, so
// that a stop that follows is never lost; the port. Throws when it cannot.
int serveInBackground(httplib::Server& server, std::thread& thread);

}  // namespace zellori::testing
