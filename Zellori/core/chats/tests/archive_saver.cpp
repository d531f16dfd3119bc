// A process that saves the chat archive as fast as it can: it loads the archive in the folder
// given as its argument, then keeps adding one "x" to the first chat's draft. It prints
// "typed N" before handing over a draft of N letters, and every eighth letter waits for the
// writer thread and prints "saved N" once the file holds N. The crash-safety test and the
// kill soak kill it at random moments.
#include <cstdio>

#include <QCoreApplication>

#include "Zellori/core/chats/app_model.h"

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 2)
        return 2;
    zellori::AppModel model(QString::fromLocal8Bit(argv[1]));
    // A large file shows its outline first: the typing starts on the whole chats.
    model.completeLoad();
    model.waitForSaves();
    if (model.storageError() || model.threads().isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(model.storageError().value_or("no chats")));
        return 1;
    }
    const QUuid id = model.threads()[0].id;
    QString draft = model.threads()[0].draft;
    // The first write encodes every chat, the later ones only the first: the kills are meant for
    // those, so the first is made before "ready".
    model.setDraft(draft + QLatin1Char('x'), id);
    model.setDraft(draft, id);
    model.waitForSaves();
    std::printf("ready\n");
    std::fflush(stdout);
    // Bounded, so that a child nobody kills ends by itself.
    for (int i = 1; i <= 100000; ++i) {
        draft += QLatin1Char('x');
        std::printf("typed %lld\n", static_cast<long long>(draft.size()));
        std::fflush(stdout);
        model.setDraft(draft, id);
        if (i % 8 != 0)
            continue;
        model.waitForSaves();
        if (model.storageError()) {
            std::fprintf(stderr, "%s\n", qPrintable(*model.storageError()));
            return 1;
        }
        std::printf("saved %lld\n", static_cast<long long>(draft.size()));
        std::fflush(stdout);
    }
    return 0;
}
