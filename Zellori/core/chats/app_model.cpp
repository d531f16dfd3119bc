// The app model: chats, busy state, engines and the reply tasks.
#include "Zellori/core/chats/app_model.h"

#include <algorithm>
#include <utility>

#include <QTimer>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/chats/chat_text.h"
#include "Zellori/core/engines/remote_engine.h"

namespace zellori {
namespace {

// Holds the chats, saves them through the archive and runs at most one reply per chat as a
// coroutine. A sent text goes through sendToThread, which marks the chat busy and starts reply;
// replyTurns writes the engine's events into the chat, and endReply clears the mark and sends a
// text that was waiting. A load may begin with an outline whose remaining chats are decoded later;
// a change to a chat finishes that load first, and until then save only notes that it was asked
// for. Each reply shares one Cancellation with the model, which stops it.
constexpr qsizetype titleLength = 60;

// Ends a connection when the scope that its receiver lives in ends.
class ScopedConnection {
public:
    explicit ScopedConnection(QMetaObject::Connection connection)
        : connection_(std::move(connection)) {}
    // Not copyable, since a copy's destructor would end the connection while the original still
    // counts on it.
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;
    ~ScopedConnection() { QObject::disconnect(connection_); }

private:
    QMetaObject::Connection connection_;
};

// No chat resumes automatic turns after a restart; whether this one had them on.
bool stopAutoContinue(ChatThread& thread) {
    if (!thread.isAutoContinueOn())
        return false;
    thread.autoContinue = false;
    return true;
}

}  // namespace

const QString AppModel::interruptedNote = QStringLiteral(
    "The previous response was interrupted when Zellori closed. Any action already sent may have "
    "completed; check its page before trying again.");
const QString AppModel::stopNote = QStringLiteral(
    "Stopped. Any action already sent may have completed; check its page before trying again.");

AppModel::AppModel(std::optional<QString> dataDirectory, EngineFactory engineFactory,
                   std::optional<ArchiveFile::LoadResult> read, QObject* parent)
    : QObject(parent),
      archive_(std::move(dataDirectory)),
      engineFactory_(std::move(engineFactory)) {
    // Without a factory each chat gets a RemoteEngine made with the chat's own id. sendToThread
    // calls the factory at a chat's first message and keeps the engine in engines_ for the later
    // ones.
    if (!engineFactory_) {
        engineFactory_ = [](EngineKind kind, QUuid id) -> std::shared_ptr<Engine> {
            return std::make_shared<RemoteEngine>(kind, id);
        };
    }
    // Connected before load, which may already save. With the model as context the lambda runs on
    // the model's thread, and a write that succeeds clears the message of one that failed.
    connect(&archive_.writer(), &ArchiveWriter::written, this,
            [this](const std::optional<QString>& error) {
                if (error)
                    setStorageError(QStringLiteral("Chats could not be saved: ") + *error);
                else
                    setStorageError(std::nullopt);
            });
    load(std::move(read));
}

AppModel::~AppModel() {
    // The tasks find the model gone when they resume, and end without touching it.
    for (auto& [id, turn] : turns_)
        turn.cancellation->cancel();
}

// Uses a result the caller has already read, or reads the archive here. Whatever leaves the list
// empty while saving is allowed leads to two new chats, one per engine kind. loaded_ stays false
// until the end, so the save calls made on the way return at once.
void AppModel::load(std::optional<ArchiveFile::LoadResult> read) {
    // Whether the chats differ from the file: made at the first start, or repaired.
    bool differsFromFile = false;
    ArchiveFile::LoadResult result = read ? *std::move(read) : archive_.load();
    if (auto unreadable = std::get_if<ArchiveFile::Unreadable>(&result)) {
        refuseFile(unreadable->description);
    } else if (auto archive = std::get_if<Archive>(&result)) {
        differsFromFile = adopt(std::move(archive->threads), archive->selection,
                                archive->runningThreadIds.value_or(QList<QUuid>()));
    } else if (auto outlined = std::get_if<ArchiveFile::Outlined>(&result)) {
        ArchiveOutline& outline = outlined->outline;
        differsFromFile = adopt(std::move(outline.threads), outline.selection,
                                outline.runningThreadIds.value_or(QList<QUuid>()));
        decodeRest(std::move(outline.whole), std::move(outlined->decodeWhole));
    }
    // canSave_ is false after refuseFile, so an unreadable file leaves an empty list and is not
    // replaced by two fresh chats.
    if (threads_.isEmpty() && canSave_) {
        newThread(EngineKind::claude);
        newThread(EngineKind::codex);
        // Each newThread selects the chat it makes, so the selection is put back to the first one.
        setSelection(threads_.first().id);
        differsFromFile = true;
    }
    // Only now, so that the first start's chats are written in one write: saving any sooner
    // does nothing.
    loaded_ = true;
    // Written at once, by the writer thread so that the first frame does not wait for it: the
    // first start's chats, or the repairs: the interruption notes are kept, and the chats they
    // name are no longer listed as running, so a second start does not note them again. A file
    // that needs neither is left as it is: rewriting tens of megabytes unchanged would compete
    // with the first frame.
    if (differsFromFile)
        save();
}

// With canSave_ false, save returns early, and that is what keeps the unreadable file from being
// overwritten. The emptied list is not announced here; completeLoad does that after the call.
void AppModel::refuseFile(const QString& description) {
    canSave_ = false;
    saveWanted_ = false;
    threads_.clear();
    selection_.reset();
    setStorageError(
        QStringLiteral("Could not load saved chats. The original file has been preserved. ") +
        description);
}

// Takes over the chats of a file and returns whether they now differ from it, so that the caller
// knows whether to save.
bool AppModel::adopt(QList<ChatThread> threads, const std::optional<QUuid>& selection,
                     const QList<QUuid>& running) {
    threads_ = std::move(threads);
    // A list of running chats is cleared once their notes are written.
    bool changed = !running.isEmpty();
    for (ChatThread& thread : threads_) {
        // The call stands before the ||, because the other way round the first changed chat would
        // keep stopAutoContinue from running on those after it.
        changed = stopAutoContinue(thread) || changed;
        if (running.contains(thread.id)) {
            thread.messages << Message::make(Message::Role::system, thread.engineLabel(),
                                             interruptedNote);
        }
    }
    if (selection && indexOf(*selection) >= 0)
        selection_ = selection;
    else if (!threads_.isEmpty())
        selection_ = threads_.first().id;
    // A saved selection that names no chat counts as a change: the first chat is selected instead,
    // and the file is rewritten with it.
    return changed || selection_ != selection;
}

// `whole` has one flag per chat in threads_, by index, true where the outline already held the
// complete chat. The indexes keep matching because newThread, which adds to the list, calls
// completeLoad first. If something completes the load within the second, the timer finds
// decodeWhole_ empty and does nothing.
void AppModel::decodeRest(std::vector<bool> whole,
                          std::function<std::variant<Archive, QString>()> decodeWhole) {
    wholeChats_ = std::move(whole);
    decodeWhole_ = std::move(decodeWhole);
    QTimer::singleShot(std::chrono::seconds(1), this, &AppModel::decodeRestInBackground);
}

void AppModel::decodeRestInBackground() {
    if (!decodeWhole_)
        return;
    // Moving decodeWhole_ into the lambda hands the pending state over to rest_: from here a valid
    // rest_ says that the load is incomplete, and save checks both.
    auto decode = [this, decodeWhole = std::exchange(decodeWhole_, {})]() mutable {
        std::variant<Archive, QString> decoded = decodeWhole();
        // The file's mapping ends on this thread too, rather than where the result is taken:
        // unmapping tens of megabytes held the UI thread up by as much as 8 ms.
        decodeWhole = nullptr;
        // Queued before the result is returned, so completeLoad may still wait briefly in
        // rest_.get(). If a change has completed the load in the meantime, the queued call finds
        // rest_ invalid and returns.
        QMetaObject::invokeMethod(this, &AppModel::completeLoad, Qt::QueuedConnection);
        return decoded;
    };
    // Both policies are given so that the library may defer the call when it cannot start a
    // thread; with async alone that failure would throw.
    rest_ = std::async(std::launch::async | std::launch::deferred, std::move(decode));
    // Without a thread to spare it is decoded here.
    if (rest_.wait_for(std::chrono::seconds(0)) == std::future_status::deferred)
        completeLoad();
}

// Finishes a load from an outline, and may be called at any stage. If decoding has not begun it
// runs here, on the calling thread; if it is under way this blocks until it ends; if nothing is
// pending it returns. Code that changes chats calls it first, since it can replace entries or the
// whole list.
void AppModel::completeLoad() {
    if (decodeWhole_)
        rest_ = std::async(std::launch::deferred, std::exchange(decodeWhole_, {}));
    if (!rest_.valid())
        return;
    // get also makes rest_ invalid, so the save calls below reach the archive instead of only
    // setting saveWanted_.
    std::variant<Archive, QString> whole = rest_.get();
    const std::vector<bool> wholeChats = std::exchange(wholeChats_, {});
    if (auto description = std::get_if<QString>(&whole)) {
        // The outline showed chats of a file that does not read.
        refuseFile(*description);
        emit threadsChanged();
        emit selectionChanged();
        return;
    }
    Archive& archive = std::get<Archive>(whole);
    // Past this check both lists have the same ids in the same order, so one index serves
    // threads_, decoded and wholeChats.
    if (!sameChats(archive.threads)) {
        // An index that listed other chats than the file holds: the file is what counts.
        adopt(std::move(archive.threads), archive.selection,
              archive.runningThreadIds.value_or(QList<QUuid>()));
        emit threadsChanged();
        emit selectionChanged();
        saveWanted_ = false;
        save();
        return;
    }
    QList<ChatThread>& decoded = archive.threads;
    bool repaired = false;
    for (qsizetype i = 0; i < threads_.size(); ++i) {
        // A chat the outline held whole stays as it is in memory, with anything adopt did to it.
        if (wholeChats[static_cast<size_t>(i)])
            continue;
        threads_[i] = std::move(decoded[i]);
        // The decoded chat comes straight from the file and may have automatic turns on again, so
        // they are stopped a second time.
        repaired = stopAutoContinue(threads_[i]) || repaired;
    }
    emit threadsChanged();
    // The exchange comes first so that saveWanted_ is cleared even when a repair alone would call
    // for the save.
    if (std::exchange(saveWanted_, false) || repaired)
        save();
}

bool AppModel::sameChats(const QList<ChatThread>& threads) const {
    // Given both ends, std::equal also compares the lengths, so a list that is merely the start of
    // the other does not match.
    return std::equal(threads_.cbegin(), threads_.cend(), threads.cbegin(), threads.cend(),
                      [](const ChatThread& a, const ChatThread& b) { return a.id == b.id; });
}

qsizetype AppModel::indexOf(const QUuid& id) const {
    for (qsizetype i = 0; i < threads_.size(); ++i) {
        if (threads_[i].id == id)
            return i;
    }
    return -1;
}

// The pointer leads into threads_ and is good only until the list changes, so replyTurns looks the
// chat up again after its waits.
const ChatThread* AppModel::thread(const QUuid& id) const {
    const qsizetype index = indexOf(id);
    return index < 0 ? nullptr : &threads_[index];
}

// The way to alter an existing chat: it completes the load before looking up the index, marks the
// chat as changed for the archive and announces it. For an unknown id it returns false without
// running `change`. It does not save, so callers do that once their changes are made.
bool AppModel::changeThread(const QUuid& id, const std::function<void(ChatThread&)>& change) {
    completeLoad();
    const qsizetype index = indexOf(id);
    if (index < 0)
        return false;
    change(threads_[index]);
    archive_.threadChanged(index);
    emit threadsChanged();
    return true;
}

void AppModel::appendMessage(const QUuid& id, Message::Role role, const QString& text) {
    changeThread(id, [&](ChatThread& thread) {
        thread.messages << Message::make(role, thread.engineLabel(), text);
    });
}

void AppModel::setSelection(std::optional<QUuid> selection) {
    completeLoad();
    const bool changed = selection != selection_;
    selection_ = selection;
    if (changed)
        emit selectionChanged();
    // Saves even when the selection is the same; newThread relies on this call to have its chat
    // written.
    save();
}

void AppModel::setStorageError(std::optional<QString> error) {
    if (error == storageError_)
        return;
    storageError_ = std::move(error);
    emit storageErrorChanged();
}

void AppModel::setBusy(const QUuid& id, bool busy) {
    // Both branches tell whether the set will really change: contains is asked before the insert
    // below, and remove returns whether the id was there.
    const bool changed = busy ? !busyThreadIds_.contains(id) : busyThreadIds_.remove(id);
    if (busy)
        busyThreadIds_.insert(id);
    if (changed)
        emit busyThreadIdsChanged();
}

void AppModel::save() {
    if (!loaded_ || !canSave_ || shutDown_)
        return;
    // What to write is known once the whole file is decoded.
    if (decodeWhole_ || rest_.valid()) {
        saveWanted_ = true;
        return;
    }
    // Busy chats are written as running. If the process ends before a later save takes them off,
    // adopt finds them at the next start and adds the interruption note.
    const QList<QUuid> running(busyThreadIds_.cbegin(), busyThreadIds_.cend());
    archive_.save(threads_, selection_, running);
}

void AppModel::waitForSaves() {
    archive_.writer().flush();
}

QUuid AppModel::newThread(EngineKind kind) {
    completeLoad();
    ChatThread thread = ChatThread::make(kind);
    const QUuid id = thread.id;
    threads_ << std::move(thread);
    archive_.threadChanged(threads_.size() - 1);
    emit threadsChanged();
    setSelection(id);
    return id;
}

void AppModel::send(const QString& text) {
    if (selection_)
        sendToThread(trimmedText(text), *selection_);
}

void AppModel::interruptAndSend(const QString& text, QUuid threadId) {
    const QString trimmed = trimmedText(text);
    if (trimmed.isEmpty())
        return;
    if (isBusy(threadId)) {
        // stop removes a text already waiting for this chat, so the new one is put in after it. A
        // chat has at most one waiting text, and the latest replaces the one before.
        stop(threadId);
        pendingMessages_.insert(threadId, trimmed);
    } else {
        sendToThread(trimmed, threadId);
    }
}

// Automatic turns are switched off and saved even when no reply is running. The busy mark is not
// cleared here but in endReply, when the coroutine has ended.
void AppModel::stop(QUuid threadId) {
    pendingMessages_.remove(threadId);
    changeThread(threadId, [](ChatThread& thread) { thread.autoContinue = false; });
    save();
    if (!isBusy(threadId))
        return;
    if (auto turn = turns_.find(threadId); turn != turns_.end())
        turn->second.cancellation->cancel();
    if (auto engine = engines_.value(threadId))
        engine->stop();
    // The note is added here because a cancelled reply ends silently: failReply writes nothing for
    // it.
    appendMessage(threadId, Message::Role::system, stopNote);
    save();
}

void AppModel::setDraft(const QString& text, const QUuid& threadId) {
    if (changeThread(threadId, [&](ChatThread& thread) { thread.draft = text; }))
        save();
}

// Switching automatic turns on starts none by itself. Switching them off also reaches a running
// reply, which looks at the chat again after its pause and ends before the next prompt.
void AppModel::setRubric(const QString& rubric, bool enabled, const QUuid& threadId) {
    if (changeThread(threadId, [&](ChatThread& thread) {
            thread.rubric = rubric;
            thread.autoContinue = enabled;
        }))
        save();
}

void AppModel::shutdown() {
    // While part of the file is undecoded, save would only set saveWanted_ and the last state
    // would not be written.
    completeLoad();
    // Emptied before the replies are cancelled, so that endReply finds no text with which to start
    // another.
    pendingMessages_.clear();
    for (auto& [id, turn] : turns_)
        turn.cancellation->cancel();
    for (const std::shared_ptr<Engine>& engine : std::as_const(engines_))
        engine->shutdown();
    save();
    waitForSaves();
    // The cancelled replies still end on later turns of the event loop; their end must not
    // write the busy list away, which the next start reads to note the interruptions.
    shutDown_ = true;
}

// Starts a reply, or drops the text without notice when it is empty, the model is shut down, the
// chat is unknown or a reply is still running there.
void AppModel::sendToThread(const QString& text, QUuid threadId) {
    if (text.isEmpty() || shutDown_)
        return;
    const ChatThread* chat = thread(threadId);
    if (!chat || isBusy(threadId))
        return;
    std::shared_ptr<Engine> engine = engines_.value(threadId);
    if (!engine) {
        engine = engineFactory_(chat->engine, threadId);
        engines_.insert(threadId, engine);
    }
    changeThread(threadId, [&](ChatThread& thread) {
        // Only the first message names the chat: its lines are joined with spaces and cut, so 100
        // characters of text give a title of 60.
        if (thread.messages.isEmpty()) {
            thread.title =
                firstCharacters(splitAtLineBreaks(text).join(QLatin1Char(' ')), titleLength);
        }
        thread.draft.clear();
        thread.messages << Message::make(Message::Role::user, thread.engineLabel(), text);
    });
    // Marked busy before the save, so that the file already lists the chat as running when the
    // engine starts.
    setBusy(threadId, true);
    save();

    auto cancellation = Cancellation::create();
    // Entered before reply is called, because the coroutine runs at once up to its first
    // suspension and may reach endReply, which looks for this entry, within the call.
    turns_[threadId] = Turn{cancellation, std::nullopt};
    QCoro::Task<> task = reply(QPointer<AppModel>(this), threadId, text, engine, cancellation);
    // A reply that failed at once has already ended, and a pending text may have started the
    // next one; the task then goes on alone (a dropped task is not stopped).
    if (auto turn = turns_.find(threadId);
        turn != turns_.end() && turn->second.cancellation == cancellation)
        turn->second.task.emplace(std::move(task));
}

// Wraps replyTurns so that each of its many exits leads to endReply, unless the model is gone.
// Arguments are taken by value, since the coroutine outlives the call that started it.
QCoro::Task<> AppModel::reply(QPointer<AppModel> model, QUuid id, QString text,
                              std::shared_ptr<Engine> engine, CancellationToken cancellation) {
    {
        // The block destroys the finished task, and with it that coroutine's own copies of the
        // arguments, before endReply may start the next reply.
        QCoro::Task<> turns = replyTurns(model, id, std::move(text), engine, cancellation);
        co_await turns;
    }
    if (model)
        model->endReply(id, cancellation);
}

// Runs the first turn and any automatic ones after it. The model may be destroyed during a
// co_await, so `model` and the cancellation are checked after each one before the chat is touched.
QCoro::Task<> AppModel::replyTurns(QPointer<AppModel> model, QUuid id, QString text,
                                   std::shared_ptr<Engine> engine, CancellationToken cancellation) {
    if (cancellation->isCancelled())
        co_return;
    const ChatThread* chat = model->thread(id);
    if (!chat)
        co_return;
    if (auto error = engine->start(chat->engine, id)) {
        model->failReply(id, *error, *cancellation);
        co_return;
    }
    if (cancellation->isCancelled())
        co_return;
    chat = model->thread(id);
    if (!chat)
        co_return;
    AutoContinueReply autoContinue = AutoContinueReply::begin(*chat);
    // The suffix goes to the engine only; the message that sendToThread put in the chat is the
    // text without it.
    QString prompt = text + autoContinue.suffix();

    for (;;) {
        if (cancellation->isCancelled())
            co_return;
        QString response;
        EngineEventStream stream = engine->send(prompt);
        // Cancelling stops listening, which ends the engine's turn and wakes the wait below.
        ScopedConnection cancelStream(QObject::connect(cancellation.get(), &Cancellation::cancelled,
                                                       cancellation.get(),
                                                       [&stream] { stream.cancel(); }));
        for (;;) {
            QCoro::Task<std::optional<EngineEvent>> nextEvent = stream.next();
            std::optional<EngineEvent> event = co_await nextEvent;
            if (!model || cancellation->isCancelled())
                co_return;
            if (!event)
                break;
            if (!model->thread(id))
                co_return;
            model->applyEvent(id, *event, response);
        }
        // The stream ends the same way after success and failure, so the error is asked for once
        // no more events come.
        if (auto error = stream.error()) {
            model->failReply(id, *error, *cancellation);
            co_return;
        }

        switch (autoContinue.endOfTurn(model->thread(id), response)) {
            case AutoContinueReply::Decision::endReply:
                co_return;
            case AutoContinueReply::Decision::pause:
                model->appendMessage(id, Message::Role::system, AutoContinueReply::pauseNote);
                model->save();
                co_return;
            case AutoContinueReply::Decision::continueAfterWait:
                break;
        }
        QCoro::Task<bool> pause = sleepUnlessCancelled(cancellation, model->continuationDelay_);
        // False when the pause was cut short by cancellation.
        const bool waited = co_await pause;
        if (!model || !waited || cancellation->isCancelled())
            co_return;
        // The user may have switched automatic turns off during the pause, so the chat is read
        // afresh.
        chat = model->thread(id);
        if (!chat || !chat->isAutoContinueOn())
            co_return;
        prompt = autoContinue.nextPrompt(response);
        // The automatic prompt is kept as a user message, with AutoContinueReply's label in place
        // of the chat's engine label.
        model->changeThread(id, [&](ChatThread& thread) {
            thread.messages << Message::make(Message::Role::user, AutoContinueReply::engineLabel,
                                             prompt);
        });
        model->save();
    }
}

// Each piece of assistant text becomes a message of its own, while `response` gathers the whole
// turn for AutoContinueReply: the pieces "Hel" and "lo" give two messages and the response
// "Hello". Saving after each event keeps what has arrived if the process ends in mid-turn.
void AppModel::applyEvent(const QUuid& id, const EngineEvent& event, QString& response) {
    if (auto text = std::get_if<AssistantText>(&event)) {
        response += text->text;
        appendMessage(id, Message::Role::assistant, text->text);
    } else if (auto call = std::get_if<ToolCall>(&event)) {
        appendMessage(id, Message::Role::tool, call->name + QLatin1Char('\n') + call->input);
    } else if (auto change = std::get_if<PageChange>(&event)) {
        changeThread(id, [&](ChatThread& thread) { thread.page = change->page; });
    }
    save();
}

// Adds the error to the chat as a system message, unless the reply was cancelled. It need not
// save, because endReply follows and does.
void AppModel::failReply(const QUuid& id, const EngineError& error,
                         const Cancellation& cancellation) {
    if (cancellation.isCancelled() || error.isCancellation())
        return;
    changeThread(id, [&](ChatThread& thread) {
        thread.messages << Message::make(
            Message::Role::system, thread.engineLabel(),
            thread.engineLabel() + QStringLiteral(": ") + error.description);
    });
}

void AppModel::endReply(const QUuid& id, const CancellationToken& cancellation) {
    // Comes first: the save below must no longer list the chat as running, and sendToThread
    // refuses a busy chat.
    setBusy(id, false);
    // Comparing the cancellation makes sure that the entry belongs to this reply and not to a
    // later one of the same chat.
    if (auto turn = turns_.find(id);
        turn != turns_.end() && turn->second.cancellation == cancellation)
        turns_.erase(turn);
    save();
    if (auto pending = pendingMessages_.find(id); pending != pendingMessages_.end()) {
        // Copied and erased before sending, because the new reply may end within the call and come
        // back here, where it would find the same text and send it again.
        const QString text = *pending;
        pendingMessages_.erase(pending);
        sendToThread(text, id);
    }
}

}  // namespace zellori
