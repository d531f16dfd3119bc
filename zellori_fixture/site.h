// The example site: routes each complete request to the home, search and notes pages, or to
// adding a note, and answers with a page or a JSON reply.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "zellori_fixture/notes_store.h"
#include "zellori_fixture/reply.h"

namespace zellori::fixture {

class Site {
public:
    explicit Site(NotesStore& notes);

    // "http://127.0.0.1:" and the bound port; every link the site writes starts with it.
    void setOrigin(std::string origin) { origin_ = std::move(origin); }
    const std::string& origin() const { return origin_; }

    Reply handle(std::string_view method, std::string_view target, std::string_view body);

private:
    nlohmann::json page(std::string_view target, std::string markdown, nlohmann::json images,
                        nlohmann::json controls) const;
    nlohmann::json searchControl() const;
    nlohmann::json addNoteControl() const;
    Reply addNote(std::string_view body);

    NotesStore& notes_;
    std::string origin_;
};

}  // namespace zellori::fixture
