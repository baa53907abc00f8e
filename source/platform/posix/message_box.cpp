#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/message_box.hpp"

namespace tarvo::platform {

namespace {
constexpr unsigned mbYesNo = 4;
constexpr int idOK = 1;
constexpr int idYes = 6;
constexpr int idNo = 7;
}  // namespace

int messageBox(const std::string& title, const std::string& body, unsigned flags) {
  std::fprintf(stderr, "%s\n%s\n\n", title.c_str(), body.c_str());
  std::fflush(stderr);
  if ((flags & 0xF) != mbYesNo) return idOK;
  if (::isatty(STDIN_FILENO) == 0) return idNo;
  std::fprintf(stderr, "[y/N] ");
  std::string answer;
  if (!std::getline(std::cin, answer)) return idNo;
  return (!answer.empty() && (answer[0] == 'y' || answer[0] == 'Y')) ? idYes : idNo;
}

}  // namespace tarvo::platform
