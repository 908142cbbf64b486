#include "digest/digest.hpp"

#include <gtest/gtest.h>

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

TEST(Hex, DecodesEitherCaseAndRefusesTheRest) {
  auto bytes = from_hex("00fFa5");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(hex(std::span<const std::byte>(*bytes)), "00ffa5");
  for (const char* bad : {"0", "0g", "zz", " 00", "0x00"})
    EXPECT_FALSE(from_hex(bad)) << bad;
  EXPECT_TRUE(is_lower_hex("09af"));
  EXPECT_FALSE(is_lower_hex("09aF"));
}

}  // namespace
}  // namespace caldermoss::digest
