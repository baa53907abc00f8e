// The one-click installation up to the pairing request: the owner's e-mail,
// machine checks, a fresh data root, the service, the model server, the
// models, the invitation and the pairing.
#pragma once

#include "platform/error.hpp"

namespace tarvo {

Status installV20();

}  // namespace tarvo
