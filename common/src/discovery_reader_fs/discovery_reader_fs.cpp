/*
 * Reads one regular file by name below a held directory, either into a string or through a writer.
 * Both ways run one loop, which opens the file through single_file, asks the stop tokens and the
 * deadline before each read, and hands every chunk to a sink. Afterwards the byte count, the
 * descriptor, the directory entry and the directory itself must still agree with the first look.
 * The sink gets its bytes before those last checks, so they count only when the call succeeds.
 */
#include "discovery_reader_fs/discovery_reader_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "result/try.hpp"

namespace caldermoss::discovery_reader_fs {
namespace {

using Kind = SourceFault::Kind;

constexpr std::size_t kChunk = 65536;
// O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the lookup; O_NOFOLLOW
// makes it fail on a link.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::expected<void, SourceFault> check_deadline(const InspectionControl& control) {
  const auto elapsed = control.now() - control.start();
  const auto deadline = control.limits().deadline;
  // Reaching the deadline exactly already counts as exceeded. With a deadline of 5000 ms, 4999 ms
  // passes and 5000 ms fails.
  if (elapsed < deadline)
    return {};
  const auto millis = [](std::chrono::nanoseconds d) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  return std::unexpected(SourceFault::bound_exceeded(source_fault::SourceLimit::ElapsedMillis,
                                                     millis(deadline), millis(elapsed)));
}

// The read loop of both readers; `own_each_pass` says whether the own flag is also examined at
// the top of every pass rather than after each chunk.
template <class Sink>
std::expected<EntryFacts, SourceFault> read_checked(const SourceDirectory& directory,
                                                    std::string_view name, std::uint64_t limit,
                                                    const InspectionControl& control,
                                                    bool streaming, Sink&& sink) {
  CALDERMOSS_TRY(opened, single_file(directory, name));
  const FileIdentity& expected = opened.facts.identity;
  // Refuses on the reported size before reading anything; the loop checks again because the file
  // may grow meanwhile.
  if (expected.bytes > limit)
    return std::unexpected(SourceFault(Kind::LimitExceeded));
  std::vector<char> buffer(kChunk, '\0');
  if (!streaming && control.cancel_token().stop_requested())
    return std::unexpected(SourceFault(Kind::Cancelled));
  std::uint64_t total = 0;
  for (;;) {
    // A streaming read asks its own token at the top of each pass. A small read asks once before
    // the loop and again after each chunk, so a stop raised during its last chunk still cancels
    // it.
    if (streaming && control.cancel_token().stop_requested())
      return std::unexpected(SourceFault(Kind::Cancelled));
    if (control.parent_token().stop_requested())
      return std::unexpected(SourceFault(Kind::Cancelled));
    CALDERMOSS_CHECK(check_deadline(control));
    const ssize_t n = ::read(opened.file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(SourceFault(Kind::AccessDenied));
    }
    if (n == 0)
      break;
    const auto got = static_cast<std::uint64_t>(n);
    // The total never passes the limit, so this subtraction cannot wrap, while adding first could.
    // With limit 100 and total 90, a chunk of 11 is refused before the sink sees it.
    if (got > limit - total)
      return std::unexpected(SourceFault(Kind::LimitExceeded));
    total += got;
    CALDERMOSS_CHECK(sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    if (!streaming && control.cancel_token().stop_requested())
      return std::unexpected(SourceFault(Kind::Cancelled));
  }
  // Catches a file cut short or extended during the read: 10 bytes expected and 7 read is a
  // change.
  if (total != expected.bytes)
    return std::unexpected(SourceFault(Kind::SourceChanged));
  if (streaming) {
    CALDERMOSS_TRY(after, FileIdentity::of(opened.file.get()));
    if (after != expected)
      return std::unexpected(SourceFault(Kind::SourceChanged));
  } else {
    struct stat st {};
    if (::fstat(opened.file.get(), &st) != 0 || FileIdentity::from_stat(st) != expected)
      return std::unexpected(SourceFault(Kind::SourceChanged));
  }
  // A file renamed over the name leaves the open descriptor as it was, so the entry has to be
  // looked up again by name.
  CALDERMOSS_TRY(again, directory.metadata(name));
  if (!again || *again != expected)
    return std::unexpected(SourceFault(Kind::SourceChanged));
  CALDERMOSS_CHECK(directory.revalidate());
  return opened.facts;
}

}  // namespace

std::expected<OpenFile, SourceFault> single_file(const SourceDirectory& directory,
                                                 std::string_view name) {
  // The lookup also checks that the name is one safe component, before anything is opened.
  CALDERMOSS_TRY(examined, directory.metadata(name));
  if (!examined)
    return std::unexpected(SourceFault(Kind::SourceChanged));
  // Tested before the open, so a device or FIFO found by the lookup is never opened.
  if (!examined->is_regular())
    return std::unexpected(SourceFault(Kind::UnsafePath));
  // openat needs a terminated string, which a string_view does not promise.
  const std::string component(name);
  unique_fd::UniqueFd file(::openat(directory.fd(), component.c_str(), kOpenFlags));
  if (!file)
    return std::unexpected(SourceFault(Kind::UnsafePath));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    return std::unexpected(SourceFault(Kind::AccessDenied));
  // The type is asked of the descriptor as well, because the entry may have been swapped between
  // lookup and open.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(SourceFault(Kind::UnsafePath));
  CALDERMOSS_TRY(opened, FileIdentity::of(file.get()));
  if (opened != *examined)
    return std::unexpected(SourceFault(Kind::SourceChanged));
  return OpenFile{std::move(file), EntryFacts{*examined}};
}

std::expected<std::string, SourceFault> read_small(const SourceDirectory& directory,
                                                   std::string_view name, std::uint64_t limit,
                                                   const InspectionControl& control) {
  std::string content;
  CALDERMOSS_CHECK(read_checked(directory, name, limit, control, false,
                                [&](std::string_view chunk) -> std::expected<void, SourceFault> {
                                  content.append(chunk);
                                  return {};
                                }));
  return content;
}

std::expected<EntryFacts, SourceFault> stream_file(const SourceDirectory& directory,
                                                   std::string_view name, std::uint64_t limit,
                                                   const InspectionControl& control,
                                                   const Writer& writer) {
  return read_checked(directory, name, limit, control, true,
                      [&](std::string_view chunk) -> std::expected<void, SourceFault> {
                        // A refusal by the writer ends the read at once, with no further chunk
                        // delivered.
                        if (!writer(chunk))
                          return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
                        return {};
                      });
}

}  // namespace caldermoss::discovery_reader_fs
