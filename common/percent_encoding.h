// Percent-decoding of URI components ("%XX" sequences), shared by the tool server and the
// example service.
#pragma once

#include <string>
#include <string_view>

namespace zellori {

// Decodes every "%XX" sequence; "+" stays a plus sign and a malformed sequence stays as written.
// The result is bytes: it need not be valid UTF-8.
std::string percentDecode(std::string_view text);

}  // namespace zellori
