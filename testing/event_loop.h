// Waiting in a test for something the Qt event loop brings about, without hanging the test.
#pragma once

#include <chrono>
#include <functional>

namespace zellori::testing {

// Runs the Qt event loop until `done` holds or `limit` has passed; false on the timeout.
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace zellori::testing
