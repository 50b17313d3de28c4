// Apart from the rest: the kernel's tcp_info (linux/tcp.h) and the C library's (netinet/tcp.h,
// which the HTTP library includes) cannot be in one file.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace mirl::serve {

uint64_t socketBytesReceived(int fd) {
  struct tcp_info info {};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  if (length < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return 0;
  }
  return info.tcpi_bytes_received;
}

}  // namespace mirl::serve
