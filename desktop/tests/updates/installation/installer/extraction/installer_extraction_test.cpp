/*
 * Checks the measuring pass over an update archive, which returns the sum of its file sizes or
 * refuses the archive. Most archives come from the bundle writer; those with contradictory headers
 * are put together byte by byte and compressed by transform(). The tests cover the shape of the
 * bundle, links that leave it, entries that declare data they may not have, the compression and
 * the bytes after the tar, and finally the budget and cancellation.
 */
#include "updates/installation/installer/extraction/installer_extraction.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "bundle_writer.hpp"

namespace caldermoss::updates::installer_extraction {
namespace {

namespace tb = runtime::test_bundle;

std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Packs or unpacks gzip in memory; adding 16 to the window bits is how zlib selects the gzip
// format. The whole input is handed over at once and the output is collected in pieces of 16384
// bytes. The loop runs while zlib returns Z_OK, so it ends at the end of the stream or at an
// error, and after an error the caller gets what had been produced so far.
std::string transform(const std::string& input, bool compress) {
  z_stream z{};
  if (compress)
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  else
    inflateInit2(&z, 16 + MAX_WBITS);
  // zlib declares the input pointer without const but does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = compress ? deflate(&z, Z_FINISH) : inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (rc == Z_OK);
  compress ? deflateEnd(&z) : inflateEnd(&z);
  return out;
}

// A valid bundle whose files hold 70000 and 5 bytes, hence the 70005 expected throughout. The
// larger file is bigger than one transform() buffer, so unpacking takes several rounds.
std::vector<tb::TarEntry> bundle() {
  return {tb::directory("Caldermoss.app/"), tb::directory("Caldermoss.app/bin/"),
          tb::file("Caldermoss.app/bin/app", std::string(70000, 'a'), 0755),
          tb::directory("Caldermoss.app/share/"), tb::file("Caldermoss.app/share/readme", "hello"),
          // Up one level to a sibling folder: still inside the bundle.
          tb::symlink("Caldermoss.app/bin/readme", "../share/readme")};
}

// The default budget of 1 GiB lies far above these bundles, so a refusal under it has another
// cause.
std::expected<std::uint64_t, UpdateError> measure(const std::string& archive,
                                                  std::uint64_t budget = 1u << 30) {
  std::stop_source cancelled;
  return expanded_bytes(bytes_of(archive), cancelled.get_token(), budget);
}

TEST(ExpandedBytes, SumsOnlyTheDeclaredFileSizes) {
  EXPECT_EQ(measure(tb::tar_bytes(bundle(), tb::Compression::gzip)), 70005u);

  // Links count for nothing, however many there are.
  auto linked = bundle();
  for (int i = 0; i < 20; ++i)
    linked.push_back(tb::symlink("Caldermoss.app/share/l" + std::to_string(i), "readme"));
  EXPECT_EQ(measure(tb::tar_bytes(linked, tb::Compression::gzip)), 70005u);
}

TEST(ExpandedBytes, RefusesWhatIsNotOneSelfContainedBundle) {
  struct Case {
    const char* name;
    std::vector<tb::TarEntry> extra;
  };
  // A link is judged from the folder it stands in. From bin, one step up is still the bundle but
  // "../.." leaves it; from the top folder a single ".." already does. A path with a dot or
  // dot-dot component is refused as an entry name.
  const std::vector<Case> cases = {
      {"link climbing out of the bundle", {tb::symlink("Caldermoss.app/bin/out", "../..")}},
      {"link from the top folder upwards", {tb::symlink("Caldermoss.app/up", "../x")}},
      {"absolute link", {tb::symlink("Caldermoss.app/bin/abs", "/etc/passwd")}},
      {"second bundle", {tb::directory("Other.app/"), tb::file("Other.app/f", "x")}},
      {"dot component", {tb::file("Caldermoss.app/./f", "x")}},
      {"dot-dot component", {tb::file("Caldermoss.app/bin/../../f", "x")}},
      {"hard link", {tb::hardlink("Caldermoss.app/bin/again", "Caldermoss.app/bin/app")}},
      {"fifo", {tb::TarEntry{tb::TarEntry::Type::fifo, "Caldermoss.app/pipe", "", "", 0644}}},
  };
  for (const auto& c : cases) {
    // The fault comes after a complete, valid bundle, so sizes already summed must not be
    // returned.
    auto entries = bundle();
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(measure(tb::tar_bytes(entries, tb::Compression::gzip)),
              std::unexpected(UpdateError::artifact_invalid))
        << c.name;
  }

  // These faults concern the top folder or the archive as a whole, so they cannot be appended to a
  // valid bundle.
  const std::vector<std::pair<const char*, std::vector<tb::TarEntry>>> whole = {
      {"top folder without .app", {tb::directory("Caldermoss/"), tb::file("Caldermoss/f", "x")}},
      {"bare .app name", {tb::directory(".app/"), tb::file(".app/f", "x")}},
      {"bundle entry is a file", {tb::file("Caldermoss.app", "x")}},
      {"no files at all", {tb::directory("Caldermoss.app/"), tb::directory("Caldermoss.app/bin/")}},
  };
  for (const auto& [name, entries] : whole)
    EXPECT_EQ(measure(tb::tar_bytes(entries, tb::Compression::gzip)),
              std::unexpected(UpdateError::artifact_invalid))
        << name;
}

// One ustar header block, written by hand so that it may declare what no tar writer would.
std::string header(const std::string& name, char type, std::uint64_t size,
                   const std::string& link = "") {
  // Starting from zeros leaves the unused fields empty and ends the shorter texts with a null
  // byte.
  std::string h(512, '\0');
  const auto put = [&h](std::size_t at, std::string_view text) {
    h.replace(at, text.size(), text);
  };
  put(0, name);
  put(100, "0000755");
  put(108, "0000000");
  put(116, "0000000");
  // The size is written as eleven octal digits: 512 becomes 00000001000.
  put(124, fmt::format("{:011o}", size));
  put(136, "00000000000");
  h[156] = type;
  put(157, link);
  // The explicit length of 8 keeps the null byte inside the text from ending it. The literal is
  // split because "\000" written in one piece would be read as a single null character.
  put(257, std::string_view("ustar\0"
                            "00",
                            8));
  // The checksum is defined over the header with its own field filled with spaces, so the spaces
  // go in before the sum and the digits after it. A field changed later would make the sum wrong.
  put(148, "        ");
  unsigned sum = 0;
  // Plain char may be signed, so each byte is converted first to count as 0 to 255.
  for (const char c : h)
    sum += static_cast<unsigned char>(c);
  put(148, fmt::format("{:06o}", sum));
  return h;
}

// libarchive reports directories and links as empty whatever they declare, and reads what they
// carry as the next header: the declared size is the one in the header.
TEST(ExpandedBytes, ADirectoryOrLinkThatDeclaresDataIsRefused) {
  // Tar data fills whole blocks of 512 bytes, so the 5 bytes of "hello" are followed by 507 zeros.
  // The 1024 zeros at the end are the two empty blocks that close a tar.
  const auto archive = [](const std::string& last) {
    const std::string tar = header("Caldermoss.app/", '5', 0) + header("Caldermoss.app/f", '0', 5) +
                            "hello" + std::string(507, '\0') + last + std::string(1024, '\0');
    return transform(tar, true);
  };
  // The same two kinds of entry with a declared size of zero are accepted, so the refusals below
  // are due to the size.
  EXPECT_EQ(measure(archive(header("Caldermoss.app/d/", '5', 0))), 5u);
  EXPECT_EQ(measure(archive(header("Caldermoss.app/l", '2', 0, "f"))), 5u);
  // What such an entry carries here is zeros, which libarchive takes for the end of the tar.
  const std::string carried(512, '\0');
  EXPECT_EQ(measure(archive(header("Caldermoss.app/d/", '5', 512) + carried)),
            std::unexpected(UpdateError::artifact_invalid));
  EXPECT_EQ(measure(archive(header("Caldermoss.app/", '5', 512) + carried)),
            std::unexpected(UpdateError::artifact_invalid));
  EXPECT_EQ(measure(archive(header("Caldermoss.app/l", '2', 512, "f") + carried)),
            std::unexpected(UpdateError::artifact_invalid));
}

TEST(ExpandedBytes, HoldsTheCompressionAndWhatFollowsTheTar) {
  const std::string gz = tb::tar_bytes(bundle(), tb::Compression::gzip);
  // Unpacking the writer's archive gives the bare tar, to which the cases below add bytes before
  // compressing it again.
  const std::string tar = transform(gz, false);
  ASSERT_FALSE(tar.empty());

  EXPECT_EQ(measure(tar), std::unexpected(UpdateError::artifact_invalid)) << "not compressed";
  EXPECT_EQ(measure(tb::tar_bytes(bundle(), tb::Compression::zstd)),
            std::unexpected(UpdateError::artifact_invalid));
  // Zeros after the tar are accepted up to a limit. A byte other than zero is refused even behind
  // 4096 zeros, so the rest has to be read through, and one zero beyond kMaxTrailingBytes is
  // refused as well.
  EXPECT_EQ(measure(transform(tar + std::string(65536, '\0'), true)), 70005u);
  EXPECT_EQ(measure(transform(tar + std::string(4096, '\0') + "x", true)),
            std::unexpected(UpdateError::artifact_invalid));
  EXPECT_EQ(measure(transform(tar + std::string(kMaxTrailingBytes + 1, '\0'), true)),
            std::unexpected(UpdateError::artifact_invalid));
  // Half of the compressed stream ends before its end marker, which must not pass as a shorter
  // archive.
  EXPECT_EQ(measure(gz.substr(0, gz.size() / 2)), std::unexpected(UpdateError::artifact_invalid));
}

TEST(ExpandedBytes, StopsAtTheBudgetAndOnCancel) {
  const std::string gz = tb::tar_bytes(bundle(), tb::Compression::gzip);
  // The budget is inclusive: 70005 bytes fit a budget of 70005. One less is reported as a lack of
  // space, not as a fault in the archive.
  EXPECT_EQ(measure(gz, 70005), 70005u);
  EXPECT_EQ(measure(gz, 70004), std::unexpected(UpdateError::disk_insufficient));

  std::stop_source cancelled;
  // The stop is requested before the call, so a good archive within its budget still has to end as
  // cancelled.
  cancelled.request_stop();
  EXPECT_EQ(expanded_bytes(bytes_of(gz), cancelled.get_token(), 1u << 30),
            std::unexpected(UpdateError::cancelled));
}

}  // namespace
}  // namespace caldermoss::updates::installer_extraction
