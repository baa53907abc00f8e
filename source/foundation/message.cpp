#include "foundation/message.hpp"

#include "platform/message_box.hpp"

namespace tarvo {

int msg(const std::string& title, const std::string& body, unsigned flags) {
  return platform::messageBox(title, body, flags);
}

}  // namespace tarvo
