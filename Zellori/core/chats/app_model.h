// The one observable model behind the app: the chats and their archive, which chats have a reply
// running, one engine per chat, and the reply tasks that turn engine events into transcript
// messages and pages. Everything lives on the UI thread but the archive's writing.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/chats/archive_file.h"
#include "Zellori/core/chats/auto_continue.h"
#include "Zellori/core/chats/chat_thread.h"
#include "Zellori/core/engines/engine.h"

namespace zellori {

class AppModel : public QObject {
    Q_OBJECT

public:
    using EngineFactory = std::function<std::shared_ptr<Engine>(EngineKind, QUuid)>;

    static const QString interruptedNote;
    static const QString stopNote;

    // Loads the archive from `dataDirectory` (default: defaultDataDirectory()), or takes `read`,
    // what ArchiveFile(dataDirectory).load() gave (the app reads the file on another thread while
    // its window's types load). Without a factory, every chat gets a RemoteEngine on its default
    // chat-host origin.
    explicit AppModel(std::optional<QString> dataDirectory = std::nullopt,
                      EngineFactory engineFactory = {},
                      std::optional<ArchiveFile::LoadResult> read = std::nullopt,
                      QObject* parent = nullptr);
    ~AppModel() override;

    // Until completeLoad has run, a large file's chats other than the selected and the running
    // ones hold only their newest user or assistant message: what the sidebar shows of them.
    const QList<ChatThread>& threads() const { return threads_; }
    const ChatThread* thread(const QUuid& id) const;
    // Takes in the rest of a large file once another thread has decoded it whole, waiting for
    // that if need be; a file that turns out not to read is then refused as at a start. It runs
    // by itself as soon as the file is decoded, and before any change to the chats; a save asked
    // for meanwhile is made then. Does nothing when every chat is in.
    void completeLoad();
    // Starts decoding the rest of a large file on another thread, unless it has started. The app
    // asks once its first frame is drawn (beside it, the decoding slowed the frame down by about
    // as much as the outline saved); a model not asked starts a second after it loaded.
    void decodeRestInBackground();
    const QSet<QUuid>& busyThreadIds() const { return busyThreadIds_; }
    bool isBusy(const QUuid& id) const { return busyThreadIds_.contains(id); }
    const std::optional<QUuid>& selection() const { return selection_; }
    void setSelection(std::optional<QUuid> selection);
    const std::optional<QString>& storageError() const { return storageError_; }

    QString archivePath() const { return archive_.path(); }
    bool isLoaded() const { return loaded_; }
    bool canSave() const { return canSave_; }
    // Hands the current state to the archive's writer thread; a failed write sets storageError
    // when it ends, and a later successful one clears it.
    void save();
    // Returns once every save so far is written or failed, with storageError telling which.
    void waitForSaves();

    QUuid newThread(EngineKind kind);
    // Trims `text` and sends it to the selected chat.
    void send(const QString& text);
    // The composer's send: a busy chat is stopped first and gets the text when its reply ended.
    void interruptAndSend(const QString& text, QUuid threadId);
    // By value: a caller's id may live in the chat list this call changes.
    void stop(QUuid threadId);
    void setDraft(const QString& text, const QUuid& threadId);
    void setRubric(const QString& rubric, bool enabled, const QUuid& threadId);
    // Cancels every reply and shuts every engine down, then saves with the busy chats listed as
    // running and waits for the write. The model writes nothing afterwards, so that list stays
    // for the next start.
    void shutdown();

    // The pause before an automatic continuation; one second unless a test needs it shorter.
    void setContinuationDelay(std::chrono::milliseconds delay) { continuationDelay_ = delay; }

signals:
    void threadsChanged();
    void busyThreadIdsChanged();
    void selectionChanged();
    void storageErrorChanged();

private:
    struct Turn {
        CancellationToken cancellation;
        std::optional<QCoro::Task<>> task;
    };

    void load(std::optional<ArchiveFile::LoadResult> read);
    // A file that does not read: no chat of it is kept, and nothing is ever written over it.
    void refuseFile(const QString& description);
    // Takes the file's chats and selection in; whether that changed them.
    bool adopt(QList<ChatThread> threads, const std::optional<QUuid>& selection,
               const QList<QUuid>& running);
    // Whether `threads` are the model's chats, by identifier and in order.
    bool sameChats(const QList<ChatThread>& threads) const;
    void decodeRest(std::vector<bool> whole,
                    std::function<std::variant<Archive, QString>()> decodeWhole);
    qsizetype indexOf(const QUuid& id) const;
    // Applies `change` to the chat with `id`; false when there is none. Every change goes
    // through here, so the archive knows which encoded threads are out of date.
    bool changeThread(const QUuid& id, const std::function<void(ChatThread&)>& change);
    void appendMessage(const QUuid& id, Message::Role role, const QString& text);
    void setStorageError(std::optional<QString> error);
    void setBusy(const QUuid& id, bool busy);

    void sendToThread(const QString& text, QUuid threadId);
    static QCoro::Task<> reply(QPointer<AppModel> model, QUuid id, QString text,
                               std::shared_ptr<Engine> engine, CancellationToken cancellation);
    static QCoro::Task<> replyTurns(QPointer<AppModel> model, QUuid id, QString text,
                                    std::shared_ptr<Engine> engine, CancellationToken cancellation);
    void applyEvent(const QUuid& id, const EngineEvent& event, QString& response);
    void failReply(const QUuid& id, const EngineError& error, const Cancellation& cancellation);
    void endReply(const QUuid& id, const CancellationToken& cancellation);

    QList<ChatThread> threads_;
    // While the rest of a large file waits to be decoded, or decodes: which chats are in whole
    // already.
    std::function<std::variant<Archive, QString>()> decodeWhole_;
    std::future<std::variant<Archive, QString>> rest_;
    std::vector<bool> wholeChats_;
    bool saveWanted_ = false;
    QSet<QUuid> busyThreadIds_;
    std::optional<QUuid> selection_;
    std::optional<QString> storageError_;
    ArchiveFile archive_;
    EngineFactory engineFactory_;
    QHash<QUuid, std::shared_ptr<Engine>> engines_;
    std::map<QUuid, Turn> turns_;
    QHash<QUuid, QString> pendingMessages_;
    bool loaded_ = false;
    bool canSave_ = true;
    bool shutDown_ = false;
    std::chrono::milliseconds continuationDelay_{1000};
};

}  // namespace zellori
