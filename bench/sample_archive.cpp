// Chats as a long use of the app leaves them.
#include "bench/sample_archive.h"

namespace zellori {
namespace {

// Text of `length` characters, some of them outside ASCII, that varies with `seed`.
QString prose(int length, int seed) {
    static const QString words = QStringLiteral(
        "the page lists notes and a search control; open it, read the result, then add a note "
        "with the title and body the user asked for — “quoted” and naïve text included. ");
    QString text;
    text.reserve(length);
    // Each turn adds 40 characters from an offset that moves by 7 and wraps at 40: seed 0 starts
    // at 0, 7, 14. A text of 120 takes three turns, and seeds 40 apart give the same text.
    for (int i = 0; text.size() < length; ++i)
        text += words.mid((seed + i * 7) % 40, 40);
    text.truncate(length);
    return text;
}

}  // namespace

Archive sampleArchive(int chats, int messages) {
    const QString image(60'000, QLatin1Char('A'));  // 60 kB of base64, about a 45 kB PNG
    Archive archive;
    for (int c = 0; c < chats; ++c) {
        ChatThread thread = ChatThread::make(c % 2 ? EngineKind::codex : EngineKind::claude);
        thread.title = prose(40, c);
        for (int m = 0; m < messages; ++m) {
            // Every four messages make one exchange: user, assistant, tool call, assistant. A chat
            // of 100 has 25 user texts, 50 assistant texts and 25 tool calls.
            switch (m % 4) {
                case 0:
                    thread.messages
                        << Message::make(Message::Role::user, thread.engineLabel(), prose(120, m));
                    break;
                case 1:
                case 3:
                    thread.messages << Message::make(Message::Role::assistant, thread.engineLabel(),
                                                     prose(600, m + c));
                    break;
                case 2:
                    thread.messages << Message::make(Message::Role::tool, thread.engineLabel(),
                                                     "zellori\n{\"keys\":\":search q=notes\"}");
                    break;
            }
        }
        // Chat 0 is among those with a page, so the chat selected below has one. A thousand chats
        // give 100 pages and 200 images, 12 MB of base64.
        if (c % 10 == 0) {
            thread.page = Page{"http://127.0.0.1:8080/notes",
                               prose(2000, c),
                               {{"search", Control::Kind::query, R"({"type":"object"})"},
                                {"add", Control::Kind::mutation, R"({"type":"object"})"}},
                               {{"image/png", image}, {"image/jpeg", image}}};
        }
        archive.threads << thread;
    }
    // Needs at least one chat, since first() may not be called on an empty list.
    archive.selection = archive.threads.first().id;
    return archive;
}

}  // namespace zellori
