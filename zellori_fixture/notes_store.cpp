/*
 * Keeps the notes in memory and, when a state file is given, mirrors them there as a JSON array of
 * strings that is read at start and rewritten whole on each addition.
 */
#include "zellori_fixture/notes_store.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/json_text.h"
#include "zellori_fixture/private_file.h"

namespace zellori::fixture {

NotesStore::NotesStore(std::optional<std::filesystem::path> stateFile)
    : stateFile_(std::move(stateFile)) {}

void NotesStore::restore() {
    if (!stateFile_) {
        return;
    }
    std::string bytes;
    try {
        bytes = readFile(*stateFile_);
    } catch (const std::system_error& error) {
        // A missing file means nothing has been saved yet; other read errors reach the caller.
        if (error.code() == std::errc::no_such_file_or_directory) {
            return;
        }
        throw;
    }
    nlohmann::json list = nlohmann::json::parse(bytes);
    if (!list.is_array()) {
        throw std::runtime_error(stateFile_->string() + " does not hold a list of texts");
    }
    // Filled aside, so a bad entry throws before `notes_` changes.
    std::vector<std::string> notes;
    for (const nlohmann::json& note : list) {
        if (!note.is_string()) {
            throw std::runtime_error(stateFile_->string() + " does not hold a list of texts");
        }
        notes.push_back(note.get<std::string>());
    }
    notes_ = std::move(notes);
}

void NotesStore::add(std::string text) {
    // The file is written from a copy first; if that throws, memory still matches the last saved
    // list.
    std::vector<std::string> notes = notes_;
    notes.push_back(std::move(text));
    if (stateFile_) {
        writePrivateFile(*stateFile_, compactJSON(notes));
    }
    notes_ = std::move(notes);
}

}  // namespace zellori::fixture
