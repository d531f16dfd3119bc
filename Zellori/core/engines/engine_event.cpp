// What a turn shows the user and the app-side page record with its JSON form.
#include "Zellori/core/engines/engine_event.h"

#include "common/json_members.h"

namespace zellori {

// Pages and their controls are converted to JSON and back, with control kinds spelled as fixed
// words. Writing emits every member, while reading is strict and gives up on the whole page at the
// first bad entry, so a caller never receives a page with parts silently left out.
QString rawValue(Control::Kind kind) {
    return kind == Control::Kind::query ? QStringLiteral("query") : QStringLiteral("mutation");
}

// The exact inverse of rawValue, case included: "query" is accepted, "Query" gives nothing.
std::optional<Control::Kind> controlKindFromRawValue(const QString& raw) {
    if (raw == QLatin1String("query"))
        return Control::Kind::query;
    if (raw == QLatin1String("mutation"))
        return Control::Kind::mutation;
    return std::nullopt;
}

// Both arrays are written even when empty, so "controls", which reading requires, is always there.
nlohmann::json toJSON(const Page& page) {
    nlohmann::json controls = nlohmann::json::array();
    for (const Control& control : page.controls) {
        controls.push_back({{"name", control.name.toStdString()},
                            {"kind", rawValue(control.kind).toStdString()},
                            {"inputSchema", control.inputSchema.toStdString()}});
    }
    nlohmann::json images = nlohmann::json::array();
    for (const PageImage& image : page.images) {
        images.push_back(
            {{"mimeType", image.mimeType.toStdString()}, {"data", image.data.toStdString()}});
    }
    return {{"uri", page.uri.toStdString()},
            {"markdown", page.markdown.toStdString()},
            {"controls", std::move(controls)},
            {"images", std::move(images)}};
}

std::optional<Page> pageFromJSON(const nlohmann::json& json) {
    if (!json.is_object())
        return std::nullopt;
    auto uri = stringMember(json, "uri");
    auto markdown = stringMember(json, "markdown");
    auto controls = json.find("controls");
    // An empty "controls" array is valid, but a missing one is not.
    if (!uri || !markdown || controls == json.end() || !controls->is_array())
        return std::nullopt;

    Page page{QString::fromStdString(*uri), QString::fromStdString(*markdown), {}, {}};
    for (const nlohmann::json& item : *controls) {
        if (!item.is_object())
            return std::nullopt;
        auto name = stringMember(item, "name");
        auto kindText = stringMember(item, "kind");
        auto schema = stringMember(item, "inputSchema");
        // A missing kind and an unknown word both end as an empty value, so the single check below
        // rejects either.
        auto kind =
            kindText ? controlKindFromRawValue(QString::fromStdString(*kindText)) : std::nullopt;
        if (!name || !kind || !schema)
            return std::nullopt;
        page.controls.push_back(
            {QString::fromStdString(*name), *kind, QString::fromStdString(*schema)});
    }
    // Absence is accepted here, but a member that is present must be an array of well-formed
    // images; a null value fails the whole page.
    if (auto images = json.find("images"); images != json.end()) {
        if (!images->is_array())
            return std::nullopt;
        for (const nlohmann::json& item : *images) {
            if (!item.is_object())
                return std::nullopt;
            auto mimeType = stringMember(item, "mimeType");
            auto data = stringMember(item, "data");
            if (!mimeType || !data)
                return std::nullopt;
            page.images.push_back(
                {QString::fromStdString(*mimeType), QString::fromStdString(*data)});
        }
    }
    return page;
}

}  // namespace zellori
