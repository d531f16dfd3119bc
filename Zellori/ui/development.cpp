// The development page prompt.
#include "Zellori/ui/development.h"

namespace zellori::Development {

// Builds the prompt once, adding the slash that origin leaves out, and open sends it to an idle
// chat.
const QString& prompt() {
    static const QString text = QStringLiteral("Open the Zellori development page at ") +
                                QString::fromUtf16(origin) +
                                QStringLiteral(
                                    "/ and summarize what it lets me do. Don't change "
                                    "anything yet.");
    return text;
}

void open(AppModel& model) {
    const std::optional<QUuid>& selection = model.selection();
    // The order matters: the selection is tested before it is dereferenced. A selected id without
    // a chat also leads to a new one.
    if (!selection || !model.thread(*selection) || model.isBusy(*selection))
        model.newThread(EngineKind::claude);
    model.send(prompt());
}

}  // namespace zellori::Development
