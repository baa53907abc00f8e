// The one-click installation up to the pairing request: the owner's e-mail,
// machine checks, a fresh data root, the service, the model server, the
// models, the invitation and the pairing.
#pragma once

#include "platform/error.hpp"

namespace tarvo {

Status installV20();

// The installer's last line once the pairing was requested. The identity the
// pairing saved is read back; should it be gone or unreadable by then, the
// line says what the node still runs on: the administrator's invitation when
// one is in force, otherwise nothing until the coordinator is set up.
void announcePairingOutcome();

}  // namespace tarvo
