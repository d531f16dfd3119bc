// The text of a remote-access failure.
#include "Zellori/core/mac_access_failure.h"

#include "Zellori/core/mac_access_error.h"
#include "Zellori/core/mac_setup_failure.h"

namespace zellori {

// Rethrowing makes the stored exception's type available to the handlers. They are tried in order,
// so std::exception must stay below MacAccessError, which derives from it and would otherwise be
// caught there. `failure` must not be null, as rethrow_exception requires.
QString failureDescription(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const MacAccessError& error) {
        return error.description();
    } catch (const MacSetupFailure& error) {
        return error.message();
    } catch (const PlatformFailure& error) {
        return error.description();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
    }
    return QStringLiteral("The operation couldn’t be completed.");
}

// Any other exception is swallowed here and merely yields false.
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
