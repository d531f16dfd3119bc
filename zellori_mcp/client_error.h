// The one error type of the tool server: every failure it reports to the model is a ClientError
// whose text is the whole message. Platform errors (JSON, files, transport) keep their own text.
#pragma once

#include <stdexcept>

namespace zellori::mcp {

class ClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace zellori::mcp
