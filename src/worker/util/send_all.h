#pragma once

#include <cerrno>
#include <string_view>

#include <sys/socket.h>
#include <sys/uio.h>

namespace vesk::worker {

// Sends `head` and then `body` in full over the socket `fd` with as few
// sendmsg calls as the socket allows (MSG_NOSIGNAL plus `flags`). When the
// socket would block, `wait_writable()` must return true once it can take
// more, or false to give up (errno then still tells why). False on failure.
template <typename Wait>
bool SendAll(int fd, std::string_view head, std::string_view body, int flags,
             Wait&& wait_writable) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  int first = 0;
  while (first < 2) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = 2 - first;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait_writable()) return false;
      continue;
    }
    size_t left = static_cast<size_t>(n);
    while (first < 2 && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      iov[first].iov_len = 0;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

}  // namespace vesk::worker
