/*
 * Compares SHA-256 results with known digests, first in one call and in chunks, then from a
 * descriptor, where the one-call result serves as the reference. The hex tests pin which text
 * decodes, which counts as lower case and which identifier layout is accepted.
 */
#include "digest/digest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace caldermoss::digest {
namespace {

TEST(Sha256, PublishedVectorsOneShotAndInChunks) {
  EXPECT_EQ(*sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 chunks;
  chunks.update("a");
  chunks.update("");
  chunks.update("bc");
  auto d = chunks.finish();
  ASSERT_TRUE(d);
  EXPECT_EQ(hex(std::span<const unsigned char>(*d)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(chunks.finish()) << "a finished digest cannot be finished again";
}

TEST(Sha256, DescriptorIsReadToItsEndAndCanBeStopped) {
  char name[] = "/tmp/digest-test-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  const std::string text(200 * 1024 + 7, 'x');  // several reads
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The write left the offset at the end of the file, and the digest reads from the current
  // offset.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  int asked = 0;
  auto d = sha256_descriptor(fd, [&] { return ++asked > 0; });
  ASSERT_TRUE(d);
  EXPECT_EQ(hex(std::span<const unsigned char>(*d)), *sha256_hex(text));
  // The callback is asked again as reading goes on, not just once at the start.
  EXPECT_GT(asked, 2);

  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto stopped = sha256_descriptor(fd, [] { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "stopped");
  ::close(fd);
  EXPECT_FALSE(sha256_descriptor(-1)) << "a read failure is an error";
}

TEST(Hex, DecodesEitherCaseAndRefusesTheRest) {
  auto bytes = from_hex("00fFa5");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(hex(std::span<const std::byte>(*bytes)), "00ffa5");
  // The first and fourth have an odd length; the others have an even length but hold a character
  // that is no hex digit.
  for (const char* bad : {"0", "0g", "zz", " 00", "0x00"})
    EXPECT_FALSE(from_hex(bad)) << bad;
  EXPECT_TRUE(is_lower_hex("09af"));
  EXPECT_FALSE(is_lower_hex("09aF"));
}

TEST(Hex, ALowerCaseIdentifierLayoutIsEightFourFourFourTwelve) {
  EXPECT_TRUE(is_lower_uuid_layout("6a0e1f2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b"));
  EXPECT_TRUE(is_lower_uuid_layout("00000000-0000-0000-0000-000000000000"));
  // The second keeps 36 characters and four hyphens but puts them in the wrong places; the next
  // two are one character short and one too long.
  for (const char* bad :
       {"6A0E1F2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B", "6a0e1f2b3c4d-4e5f-8a6b-7c8d9e0f1a2b-",
        "6a0e1f2b-3c4d-4e5f-8a6b-7c8d9e0f1a2", "6a0e1f2b-3c4d-4e5f-8a6b-7c8d9e0f1a2bc",
        "6a0e1f2g-3c4d-4e5f-8a6b-7c8d9e0f1a2b", ""})
    EXPECT_FALSE(is_lower_uuid_layout(bad)) << bad;
}

}  // namespace
}  // namespace caldermoss::digest
