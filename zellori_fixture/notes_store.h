// The notes added through the site: kept in memory and, when a state file is named, on disk as a
// JSON list of texts so that they survive restarts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zellori::fixture {

class NotesStore {
public:
    explicit NotesStore(std::optional<std::filesystem::path> stateFile = std::nullopt);

    // Loads the notes from the state file; a missing file means no notes. Throws
    // std::runtime_error (or a subclass) when the file cannot be read or is not a list of texts.
    void restore();

    // Appends a note and saves the whole list. When saving fails the error is thrown and the
    // notes stay as they were.
    void add(std::string text);

    const std::vector<std::string>& notes() const { return notes_; }

private:
    std::optional<std::filesystem::path> stateFile_;
    std::vector<std::string> notes_;
};

}  // namespace zellori::fixture
