// What a turn shows the user (assistant text, tool calls, the open page) and the app-side record
// of the page the tool server has open, with the JSON form the chat archive stores.
#pragma once

#include <optional>
#include <variant>

#include <QList>
#include <QString>
#include <nlohmann/json.hpp>

namespace zellori {

struct PageImage {
    QString mimeType;
    QString data;  // Base64, as the page file gives it

    bool operator==(const PageImage&) const = default;
};

struct Control {
    enum class Kind { query, mutation };

    QString name;
    Kind kind = Kind::query;
    QString inputSchema;  // compact JSON text with sorted keys

    bool operator==(const Control&) const = default;
};

struct Page {
    QString uri;
    QString markdown;
    QList<Control> controls = {};
    QList<PageImage> images = {};

    bool operator==(const Page&) const = default;
};

QString rawValue(Control::Kind kind);
std::optional<Control::Kind> controlKindFromRawValue(const QString& raw);

// The archive's JSON form. Reading fails (nothing) on a missing or wrong-typed required key;
// a missing "images" reads as no images.
nlohmann::json toJSON(const Page& page);
std::optional<Page> pageFromJSON(const nlohmann::json& json);

struct AssistantText {
    QString text;
    bool operator==(const AssistantText&) const = default;
};

struct ToolCall {
    QString name;
    QString input;  // compact JSON text with sorted keys
    bool operator==(const ToolCall&) const = default;
};

// The open page changed or was re-read; no page means none is readable, and clears the chat's.
struct PageChange {
    std::optional<Page> page;
    bool operator==(const PageChange&) const = default;
};

using EngineEvent = std::variant<AssistantText, ToolCall, PageChange>;

}  // namespace zellori
