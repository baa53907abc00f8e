#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/net.hpp"

namespace tarvo::platform {

bool tcpConnects(const std::string& host, int port, std::chrono::milliseconds timeout) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

namespace {

// The socket inodes of listeners that a connection to 127.0.0.1:port
// reaches: IPv4 ones on 127.0.0.1 or any address, and IPv6 ones on any
// address (dual-stack) or on ::ffff:127.0.0.1.
std::vector<std::string> listenerInodes(int port) {
  std::vector<std::string> inodes;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      auto colon = local.find(':');
      if (colon == std::string::npos || state != "0A") continue;
      if (local.substr(colon + 1) != wanted) continue;
      std::string address = local.substr(0, colon);
      bool reaches = address == "0100007F" || address == "00000000" ||
                     address == "00000000000000000000000000000000" ||
                     address == "0000000000000000FFFF00000100007F";
      if (reaches) inodes.push_back(inode);
    }
  }
  return inodes;
}

}  // namespace

Result<std::optional<std::int64_t>> loopbackListener(int port) {
  std::vector<std::string> inodes = listenerInodes(port);
  if (inodes.empty()) return std::optional<std::int64_t>{};
  std::error_code error;
  for (std::filesystem::directory_iterator walk("/proc", error), end; !error && walk != end;
       walk.increment(error)) {
    const std::string name = walk->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdError;
    for (std::filesystem::directory_iterator fd(walk->path() / "fd", fdError), fdEnd;
         !fdError && fd != fdEnd; fd.increment(fdError)) {
      std::error_code linkError;
      std::string target = std::filesystem::read_symlink(fd->path(), linkError).string();
      if (linkError || !target.starts_with("socket:[")) continue;
      std::string inode = target.substr(8, target.size() - 9);
      for (const auto& wanted : inodes) {
        if (inode == wanted) return std::optional<std::int64_t>(std::stoll(name));
      }
    }
  }
  return std::optional<std::int64_t>(0);
}

}  // namespace tarvo::platform
