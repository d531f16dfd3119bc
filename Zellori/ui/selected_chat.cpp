// The chat the main window shows, and the model's operations on it.
#include "Zellori/ui/selected_chat.h"

namespace zellori {

// Mirrors the model's selected chat in copied values and passes the user's actions back to the
// model under that chat's id. Three model signals lead to update, which looks the chat up anew,
// refreshes the copies, the message list and the page, then signals what differs. The constructor
// also calls update itself, to pick up a chat selected earlier.
SelectedChat::SelectedChat(AppModel& model, QObject* parent) : QObject(parent), model_(model) {
    connect(&model_, &AppModel::threadsChanged, this, &SelectedChat::update);
    connect(&model_, &AppModel::busyThreadIdsChanged, this, &SelectedChat::update);
    connect(&model_, &AppModel::selectionChanged, this, &SelectedChat::update);
    update();
}

QString SelectedChat::threadId() const {
    return present_ ? id_.toString(QUuid::WithoutBraces) : QString();
}

QString SelectedChat::engine() const {
    return present_ ? rawValue(engine_) : QString();
}

QString SelectedChat::engineLabel() const {
    return present_ ? displayName(engine_) : QString();
}

QString SelectedChat::windowTitle() const {
    return present_ ? state_.title + QStringLiteral(" \u2014 ") + engineLabel()
                    : QStringLiteral("Zellori");
}

void SelectedChat::send(const QString& text) {
    if (present_)
        model_.interruptAndSend(text, id_);
}

void SelectedChat::stop() {
    if (present_)
        model_.stop(id_);
}

void SelectedChat::setDraft(const QString& text) {
    // Text equal to the copied draft stops here, so an editor writing back what it just received
    // causes no new change.
    if (present_ && text != state_.draft)
        model_.setDraft(text, id_);
}

void SelectedChat::setRubric(const QString& rubric, bool enabled) {
    if (present_)
        model_.setRubric(rubric, enabled, id_);
}

void SelectedChat::update() {
    const std::optional<QUuid>& selection = model_.selection();
    const ChatThread* thread = selection ? model_.thread(*selection) : nullptr;
    const QUuid id = thread ? thread->id : QUuid();
    // Also true when a chat appears or goes away; every signal below then fires, even for equal
    // values.
    const bool otherChat = id != id_ || (thread != nullptr) != present_;
    present_ = thread != nullptr;
    id_ = id;
    engine_ = thread ? thread->engine : EngineKind::claude;

    State state;
    if (thread) {
        state = State{thread->title,
                      model_.isBusy(id_),
                      thread->draft,
                      thread->rubric.value_or(QString()),
                      thread->isAutoContinueOn(),
                      int(thread->messages.size())};
    }
    // From here state_ is new and state holds the old values for the comparisons below. Swapping
    // before the list, the page and the signals lets their handlers read the new chat through the
    // getters.
    std::swap(state, state_);
    messages_.setThread(thread);
    page_.setPage(thread ? thread->page : std::nullopt);

    if (otherChat)
        emit identityChanged();
    if (otherChat || state.title != state_.title)
        emit titleChanged();
    if (otherChat || state.busy != state_.busy)
        emit busyChanged();
    if (otherChat || state.draft != state_.draft)
        emit draftChanged();
    if (otherChat || state.rubric != state_.rubric || state.autoContinue != state_.autoContinue)
        emit rubricChanged();
    if (otherChat || state.messageCount != state_.messageCount)
        emit messageCountChanged();
}

}  // namespace zellori
