// What zellori-host refuses before any route sees a request: what a web page in the user's
// browser could send it (a foreign Host name on a loopback listener, an Origin, a body type a form
// may post), and a body larger than its route takes, refused from the announced length before a
// byte of it is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <httplib.h>

#include "zellori_host/listen_address.h"

namespace zellori::host {

struct Refusal {
    int status;
    std::string message;
};

// The largest body the route of `method` and `path` takes.
std::size_t bodyLimit(const std::string& method, const std::string& path);

// Why a request to the host listening on `listener` (its port the bound one) is refused, or
// nothing.
std::optional<Refusal> screenRequest(const httplib::Request& request,
                                     const ListenAddress& listener);

}  // namespace zellori::host
