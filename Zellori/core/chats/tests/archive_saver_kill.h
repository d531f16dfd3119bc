// Kills the archive saver (archive_saver.cpp) at a given moment and checks what it left: for the
// crash-safety test and the kill soak of the archive benchmark.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace zellori::testing {

struct SaverKill {
    // Empty when the file loaded with a draft the saver had typed, no older than the last one it
    // reported saved; else what was wrong.
    std::string problem;
    // The kill came while a write was in progress: it left its temporary file behind (removed
    // by the check, so that the next kill counts afresh).
    bool midWrite = false;
    // The draft's length in the file, and the saver's last "saved" and "typed" lengths.
    long long draft = -1;
    long long saved = -1;
    long long typed = -1;
};

// Runs the saver on `data` (which must hold an archive whose first chat's draft is all "x", or
// nothing), kills it with SIGKILL `after` its first save, and loads the file.
SaverKill killArchiveSaver(const std::filesystem::path& data, std::chrono::microseconds after);

}  // namespace zellori::testing
