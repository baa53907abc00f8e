#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/net.hpp"

namespace tarvo::platform {

namespace {
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}
}  // namespace

bool tcpConnects(const std::string& host, int port, std::chrono::milliseconds timeout) {
  startWinsock();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;
  SOCKET sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) return false;
  u_long nonBlocking = 1;
  ::ioctlsocket(sock, FIONBIO, &nonBlocking);
  bool connected = false;
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock, &writable);
    FD_SET(sock, &failed);
    timeval wait{static_cast<long>(timeout.count() / 1000),
                 static_cast<long>((timeout.count() % 1000) * 1000)};
    if (::select(0, nullptr, &writable, &failed, &wait) > 0 && FD_ISSET(sock, &writable)) {
      connected = true;
    }
  }
  ::closesocket(sock);
  return connected;
}

}  // namespace tarvo::platform
