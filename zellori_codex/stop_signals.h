// SIGTERM and SIGINT stop the turn's children instead of ending the bridge outright, so that the
// turn fails the ordinary way and nothing it started outlives it.
#pragma once

namespace zellori::codex {

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread started after it) and
// starts a thread that waits for them and runs `ChildProcesses::shared().stopAll()`. Call it
// first in `main`, before any other thread exists.
void installStopSignals();

}  // namespace zellori::codex
