// One bounded HTTP exchange on libcurl. Each request gets its own easy handle, so no connection,
// cookie or credential outlives the call.
#include "zellori_mcp/http_client.h"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "zellori_mcp/client_error.h"
#include "zellori_mcp/curl_library.h"
#include "zellori_mcp/http_credentials.h"

namespace zellori::mcp {
namespace {

const char* const oversizeMessage = "HTTP body exceeds 12 MiB";
const char* const timeoutMessage = "HTTP request timed out after 15 seconds";
constexpr long timeoutSeconds = 15;
// Curl's own timeout should always fire first; this only bounds a transfer that curl fails to end.
constexpr std::chrono::seconds guardTimeout(16);

void check(CURLcode code) {
    if (code != CURLE_OK) {
        throw std::runtime_error(CurlLibrary::get().easyStrerror(code));
    }
}

// The receiver of one transfer's callbacks. The first error recorded is the one reported, so the
// write error that follows an aborted oversize body keeps the oversize message.
struct BoundedResponse {
    CURL* handle = nullptr;
    size_t maximumSize = HTTPClient::maxBody;
    std::chrono::steady_clock::time_point deadline;
    std::string data;
    std::optional<std::string> error;

    void record(const char* message) {
        if (!error) {
            error = message;
        }
    }
};

size_t onHeaderLine(char* line, size_t size, size_t count, void* context) {
    auto& response = *static_cast<BoundedResponse*>(context);
    std::string_view text(line, size * count);
    // The blank line ends a response head; curl has read any Content-Length by then, and nothing
    // of the body has been read yet.
    if (text == "\r\n" || text == "\n") {
        curl_off_t announced = -1;
        if (CurlLibrary::get().easyGetinfo(response.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                                           &announced) == CURLE_OK &&
            announced > static_cast<curl_off_t>(response.maximumSize)) {
            response.record(oversizeMessage);
            return 0;
        }
    }
    return text.size();
}

size_t onBodyBytes(char* bytes, size_t size, size_t count, void* context) {
    auto& response = *static_cast<BoundedResponse*>(context);
    size_t length = size * count;
    if (response.error) {
        return 0;
    }
    if (length > response.maximumSize - response.data.size()) {
        response.record(oversizeMessage);
        return 0;
    }
    response.data.append(bytes, length);
    return length;
}

int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& response = *static_cast<BoundedResponse*>(context);
    if (std::chrono::steady_clock::now() < response.deadline) {
        return 0;
    }
    response.record(timeoutMessage);
    return 1;
}

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { CurlLibrary::get().slistFreeAll(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

void appendHeader(HeaderList& list, const std::string& header) {
    curl_slist* extended = CurlLibrary::get().slistAppend(list.get(), header.c_str());
    if (extended == nullptr) {
        throw std::bad_alloc();
    }
    list.release();
    list.reset(extended);
}

}  // namespace

HTTPResponse HTTPClient::request(const Address& address, std::string_view method,
                                 const std::optional<std::string>& body) const {
    if (body && body->size() > maxBody) {
        throw ClientError(oversizeMessage);
    }
    const CurlLibrary& library = CurlLibrary::get();
    std::unique_ptr<CURL, void (*)(CURL*)> handle(library.easyInit(), library.easyCleanup);
    if (!handle) {
        throw std::runtime_error(library.easyStrerror(CURLE_FAILED_INIT));
    }
    CURL* curl = handle.get();

    HeaderList headers;
    appendHeader(headers, "Accept: application/vnd.zellori+json");
    if (std::optional<std::string> token = bearerToken(address.origin)) {
        appendHeader(headers, "Authorization: Bearer " + *token);
    }
    std::string methodText(method);
    if (body) {
        appendHeader(headers, "Content-Type: application/json");
        // Without this curl holds large bodies back for a second waiting for "100 Continue".
        appendHeader(headers, "Expect:");
        check(library.easySetopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(body->size())));
        check(library.easySetopt(curl, CURLOPT_POSTFIELDS, body->data()));
    }
    // Setting a body makes curl send POST; any other combination names its method explicitly.
    if (methodText != (body ? "POST" : "GET")) {
        check(library.easySetopt(curl, CURLOPT_CUSTOMREQUEST, methodText.c_str()));
    }

    BoundedResponse response;
    response.handle = curl;
    response.deadline = std::chrono::steady_clock::now() + guardTimeout;
    char errorText[CURL_ERROR_SIZE] = "";
    check(library.easySetopt(curl, CURLOPT_URL, address.url.c_str()));
    check(library.easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
    check(library.easySetopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    // Environment proxy variables must never reroute the tool's requests, loopback ones included.
    check(library.easySetopt(curl, CURLOPT_PROXY, ""));
    check(library.easySetopt(curl, CURLOPT_NOSIGNAL, 1L));
    check(library.easySetopt(curl, CURLOPT_TIMEOUT, timeoutSeconds));
    check(library.easySetopt(curl, CURLOPT_CONNECTTIMEOUT, timeoutSeconds));
    check(library.easySetopt(curl, CURLOPT_HTTPHEADER, headers.get()));
    check(library.easySetopt(curl, CURLOPT_ERRORBUFFER, errorText));
    check(library.easySetopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine));
    check(library.easySetopt(curl, CURLOPT_HEADERDATA, &response));
    check(library.easySetopt(curl, CURLOPT_WRITEFUNCTION, onBodyBytes));
    check(library.easySetopt(curl, CURLOPT_WRITEDATA, &response));
    check(library.easySetopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress));
    check(library.easySetopt(curl, CURLOPT_XFERINFODATA, &response));
    check(library.easySetopt(curl, CURLOPT_NOPROGRESS, 0L));

    CURLcode result = library.easyPerform(curl);
    if (response.error) {
        throw ClientError(*response.error);
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
        throw ClientError(timeoutMessage);
    }
    if (result != CURLE_OK) {
        throw std::runtime_error(errorText[0] != '\0' ? errorText : library.easyStrerror(result));
    }
    long status = 0;
    check(library.easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status));
    if (status == 0) {
        throw ClientError("Invalid HTTP response");
    }
    return {status, std::move(response.data)};
}

}  // namespace zellori::mcp
