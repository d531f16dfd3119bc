// The chat the main window shows: its state for the middle column and the inspector, and the
// model's operations on it.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "Zellori/core/chats/app_model.h"
#include "Zellori/ui/message_list_model.h"
#include "Zellori/ui/page_view.h"

namespace zellori {

class SelectedChat : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app gives the selected chat")
    Q_PROPERTY(bool present READ present NOTIFY identityChanged FINAL)
    Q_PROPERTY(QString threadId READ threadId NOTIFY identityChanged FINAL)
    Q_PROPERTY(QString engine READ engine NOTIFY identityChanged FINAL)
    Q_PROPERTY(QString engineLabel READ engineLabel NOTIFY identityChanged FINAL)
    Q_PROPERTY(QString title READ title NOTIFY titleChanged FINAL)
    Q_PROPERTY(QString windowTitle READ windowTitle NOTIFY titleChanged FINAL)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged FINAL)
    Q_PROPERTY(QString draft READ draft NOTIFY draftChanged FINAL)
    Q_PROPERTY(QString rubric READ rubric NOTIFY rubricChanged FINAL)
    Q_PROPERTY(bool autoContinue READ autoContinue NOTIFY rubricChanged FINAL)
    Q_PROPERTY(int messageCount READ messageCount NOTIFY messageCountChanged FINAL)
    Q_PROPERTY(zellori::MessageListModel* messages READ messages CONSTANT FINAL)
    Q_PROPERTY(zellori::PageView* page READ page CONSTANT FINAL)

public:
    explicit SelectedChat(AppModel& model, QObject* parent = nullptr);

    bool present() const { return present_; }
    QString threadId() const;
    QString engine() const;
    QString engineLabel() const;
    QString title() const { return state_.title; }
    // The main window's title: the chat's title and its engine label (a Linux window has no
    // subtitle to carry the label), or the app's name with no chat selected.
    QString windowTitle() const;
    bool busy() const { return state_.busy; }
    QString draft() const { return state_.draft; }
    QString rubric() const { return state_.rubric; }
    bool autoContinue() const { return state_.autoContinue; }
    int messageCount() const { return state_.messageCount; }
    MessageListModel* messages() { return &messages_; }
    PageView* page() { return &page_; }

    // The composer's send: stops a running reply first, then sends.
    Q_INVOKABLE void send(const QString& text);
    Q_INVOKABLE void stop();
    Q_INVOKABLE void setDraft(const QString& text);
    Q_INVOKABLE void setRubric(const QString& rubric, bool enabled);

signals:
    void identityChanged();
    void titleChanged();
    void busyChanged();
    void draftChanged();
    void rubricChanged();
    void messageCountChanged();

private:
    struct State {
        QString title;
        bool busy = false;
        QString draft;
        QString rubric;
        bool autoContinue = false;
        int messageCount = 0;
    };

    // Follows the model: signals only what changed, so typing does not redraw the transcript.
    void update();

    AppModel& model_;
    // Copies, not a pointer into the model's list, which moves when chats are added.
    bool present_ = false;
    QUuid id_;
    EngineKind engine_ = EngineKind::claude;
    State state_;
    MessageListModel messages_;
    PageView page_;
};

}  // namespace zellori
