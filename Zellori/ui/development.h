// The development page: a prompt that has the model open this app's development site.
#pragma once

#include <QString>

#include "Zellori/core/chats/app_model.h"

namespace zellori::Development {

// Where the development site lives: a scheme and a host, no trailing slash.
inline constexpr char16_t origin[] = u"https://dev.zellori.app";

const QString& prompt();

// Sends the prompt to the selected chat, or to a new Claude chat when none is selected or the
// selected one is busy.
void open(AppModel& model);

}  // namespace zellori::Development
