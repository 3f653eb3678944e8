// The check a request's head passes in the HTTP layer before its body is read.
#pragma once

#include <functional>
#include <optional>

#include "server/request.h"
#include "server/response.h"

namespace torvesk {

// Decides, on a request's head alone (its body not yet read, its body reader not yet set), whether
// it is refused at once: the refusal, or nullopt to read the body and hand the request over.
using HeadCheck = std::function<std::optional<Response>(const Request& head)>;

}  // namespace torvesk
