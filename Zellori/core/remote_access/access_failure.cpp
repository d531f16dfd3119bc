// The text of a remote-access failure, and the decoding of replies that fails with one.
#include "Zellori/core/remote_access/access_failure.h"

#include <algorithm>

#include "Zellori/core/remote_access/access_error.h"
#include "Zellori/core/remote_access/setup_failure.h"
#include "common/json_members.h"

namespace zellori {

// Turns text into JSON and exceptions into text. The two parsers throw on bad input;
// failureDescription() and isCancellation() take a stored exception and rethrow it to learn its
// type, so callers can judge it outside their catch blocks.
nlohmann::json decodedObject(const QByteArray& body) {
    std::optional<nlohmann::json> value =
        parseObject(std::string_view(body.constData(), std::size_t(body.size())));
    if (!value)
        throw DecodingFailure();
    return std::move(*value);
}

nlohmann::json parsedJSON(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        std::string description = error.what();
        // Without the marker find() returns npos, which min() lowers to the size, and erasing from
        // the end removes nothing.
        description.erase(std::min(description.find("; last read:"), description.size()));
        throw RemoteAccessSetupFailure(QString::fromStdString(description));
    }
}

QString failureDescription(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const RemoteAccessError& error) {
        return error.description();
    } catch (const RemoteAccessSetupFailure& error) {
        return error.message();
    } catch (const PlatformFailure& error) {
        return error.description();
    } catch (const std::exception& error) {
        // Handlers are tried in order, so this general one has to stand after the types with a
        // text of their own.
        return QString::fromUtf8(error.what());
    } catch (...) {
    }
    return QStringLiteral("The operation couldn’t be completed.");
}

bool isCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationFailure&) {
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace zellori
