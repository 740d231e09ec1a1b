// The fake service itself: properties the other suites and the benches rely on.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/fake_service.h"

namespace vorlen {
namespace {

using testing::FakeService;

int port_of(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0 || address.sin_family != AF_INET) return -1;
  return ntohs(address.sin_port);
}

// The service runs in this process: its end of a connection is one of our
// own descriptors, found by its two ports.
int server_end(int service_port, int client_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    struct stat st {};
    if (fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (port_of(fd, false) == service_port && port_of(fd, true) == client_port) found = fd;
  }
  ::closedir(dir);
  return found;
}

// Small replies go out at once: the head and the body are written apart, and
// with Nagle's algorithm the body would wait for the client's delayed
// acknowledgement on every request of a kept connection.
TEST(FakeService, ConnectionsSendWithoutNagleDelay) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    FakeService svc(FakeService::Options{.https = https});
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(svc.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const int client_port = port_of(client, false);
    // The server takes the connection in its own time: wait for its end.
    int fd = -1;
    for (int i = 0; i < 6000 && fd < 0; ++i) {
      fd = server_end(svc.port(), client_port);
      if (fd < 0) ::usleep(10'000);
    }
    ASSERT_GE(fd, 0) << "the service never took the connection";
    int on = 0;
    socklen_t length = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
    EXPECT_NE(on, 0);
    ::close(client);
  }
}

}  // namespace
}  // namespace vorlen
