/*
 * Asks the kernel over a netlink socket for a dump of the listening Unix sockets and picks out the
 * one bound to a given abstract name. One request goes out; then the loop waits with poll, reads a
 * datagram at a time and walks the messages packed in it, handing socket records to the matcher.
 * The walk ends at the first match, at the end-of-dump message, at an error or at the deadline.
 * The descriptor and the buffer belong to the call, so nothing is kept between calls.
 */
#include "unix_diag/unix_diag.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::unix_diag {
namespace {

std::unexpected<std::error_code> failure(int error) {
  return std::unexpected(std::error_code(error, std::generic_category()));
}

// Sent as one block, so the body must directly follow the header; nlmsg_len covers both.
struct Request {
  nlmsghdr header;
  unix_diag_req body;
};

// What one answer tells of a listener; nothing when it is not the one on `path`, an error when
// it is but its owner is not told.
std::expected<std::optional<Listener>, std::error_code> matching(const nlmsghdr& header,
                                                                 std::string_view path) {
  // The attribute length below is an unsigned difference, which would wrap round for a message
  // shorter than its fixed part.
  if (header.nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
    return failure(EBADMSG);
  const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(&header));
  Listener found;
  found.inode = message->udiag_ino;
  bool named = false;
  bool owned = false;
  auto length = static_cast<unsigned int>(header.nlmsg_len - NLMSG_LENGTH(sizeof(*message)));
  // RTA_NEXT also takes the attribute's size off `length`, which is how RTA_OK knows where the
  // message ends.
  for (const auto* attribute = reinterpret_cast<const rtattr*>(
           reinterpret_cast<const char*>(message) + NLMSG_ALIGN(sizeof(*message)));
       RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    const auto* data = static_cast<const char*>(RTA_DATA(attribute));
    const auto size = static_cast<std::size_t>(RTA_PAYLOAD(attribute));
    switch (attribute->rta_type) {
      case UNIX_DIAG_NAME:
        named = std::string_view(data, size) == path;
        break;
      case UNIX_DIAG_UID:
        if (size == sizeof(std::uint32_t)) {
          std::uint32_t uid = 0;
          std::memcpy(&uid, data, sizeof uid);
          found.owner = uid;
          owned = true;
        }
        break;
      case UNIX_DIAG_RQLEN:
        if (size == sizeof(unix_diag_rqlen)) {
          unix_diag_rqlen queue{};
          std::memcpy(&queue, data, sizeof queue);
          // For a listening socket the kernel puts the pending connections in the receive field
          // and the backlog limit in the send field.
          found.waiting = queue.udiag_rqueue;
          found.backlog = queue.udiag_wqueue;
        }
        break;
      default:
        break;
    }
  }
  // Decided only after the whole walk, so the order of the attributes does not matter.
  if (!named)
    return std::nullopt;
  if (!owned)
    return failure(EPROTO);
  return found;
}

}  // namespace

std::expected<std::optional<Listener>, std::error_code> abstract_listener(
    std::string_view name, std::chrono::steady_clock::time_point until) {
  const unique_fd::UniqueFd fd(
      ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
  if (!fd)
    return failure(errno);

  constexpr std::uint32_t kSequence = 1;
  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kSequence;
  request.body.sdiag_family = AF_UNIX;
  // A bit mask indexed by state number; Unix sockets borrow TCP's number for listening.
  request.body.udiag_states = 1U << TCP_LISTEN;
  request.body.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID | UDIAG_SHOW_RQLEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request))
    return failure(errno);

  // The kernel reports an abstract name with its leading NUL, so "name" has to be compared as five
  // bytes.
  std::string path(1, '\0');
  path.append(name);
  // Larger than any one part of a dump the kernel sends.
  constexpr std::size_t kPart = 64 * 1024;
  // Allocated as 32-bit words so that the netlink headers read in place are aligned.
  const auto buffer = std::make_unique<std::uint32_t[]>(kPart / sizeof(std::uint32_t));
  for (;;) {
    // Rounded up: with 0.3 ms left this waits 1 ms, where rounding down would give 0 and time out
    // early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return failure(ETIMEDOUT);
    pollfd ready{fd.get(), POLLIN, 0};
    // The cap keeps the cast to int in range; a longer wait just goes round the loop again.
    const int polled =
        ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
    if (polled < 0 && errno != EINTR)
      return failure(errno);
    if (polled <= 0)
      continue;
    sockaddr_nl from{};
    iovec part{buffer.get(), kPart};
    msghdr received{};
    received.msg_name = &from;
    received.msg_namelen = sizeof from;
    received.msg_iov = &part;
    received.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd.get(), &received, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n < 0)
      return failure(errno);
    // A cut datagram may have lost the very record sought, so it must not end as "none found".
    if ((received.msg_flags & MSG_TRUNC) != 0)
      return failure(EMSGSIZE);
    // Only the kernel answers.
    if (from.nl_pid != 0)
      continue;
    auto length = static_cast<unsigned int>(n);
    for (const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.get());
         NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_seq != kSequence)
        continue;
      if (header->nlmsg_type == NLMSG_DONE)
        return std::nullopt;
      if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
          return failure(EBADMSG);
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // The kernel sends errno values negated, so -2 is reported as 2; a value that is not
        // negative carries no error to pass on.
        return failure(error->error < 0 ? -error->error : EBADMSG);
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY)
        continue;
      // Two sockets cannot listen on one name, so the first match is the answer.
      if (auto found = matching(*header, path); !found || *found)
        return found;
    }
  }
}

}  // namespace caldermoss::unix_diag
