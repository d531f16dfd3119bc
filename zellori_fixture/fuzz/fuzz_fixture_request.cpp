// libFuzzer target: arbitrary connection bytes through the request parser and, when a request
// is complete, the site's router and reply writer. The first byte picks how the bytes are split
// into reads, as a slow or bursty client would send them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zellori_fixture/http_request_parser.h"
#include "zellori_fixture/notes_store.h"
#include "zellori_fixture/reply.h"
#include "zellori_fixture/site.h"

using namespace zellori::fixture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    size_t chunk = static_cast<size_t>(data[0]) * 257 + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    HTTPRequestParser parser;
    HTTPRequestParser::Status status = HTTPRequestParser::Status::incomplete;
    while (status == HTTPRequestParser::Status::incomplete && !bytes.empty()) {
        std::string_view piece = bytes.substr(0, chunk);
        bytes.remove_prefix(piece.size());
        status = parser.consume(piece);
    }
    if (status == HTTPRequestParser::Status::complete) {
        NotesStore notes;  // no state file: nothing touches the disk
        Site site(notes);
        site.setOrigin("http://127.0.0.1:8765");
        Reply reply = site.handle(parser.method(), parser.target(), parser.body());
        reply.bytes();
    }
    return 0;
}
