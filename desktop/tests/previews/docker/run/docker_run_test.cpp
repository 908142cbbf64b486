/*
 * Checks that port turns decimal text from 1024 to 65535 into a number and anything else into
 * nothing.
 */
#include "previews/docker/run/docker_run.hpp"

#include <gtest/gtest.h>

namespace caldermoss::previews::docker_run {
namespace {

TEST(DockerRunPort, OnlyAnUnprivilegedSixteenBitDecimalIsAPort) {
  // One leading plus is accepted. 1023 and 65536 lie just outside the range, and a trailing space
  // spoils the whole text.
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"1024", 1024},           {"+8080", 8080},         {"65535", 65535},
      {"80", std::nullopt},     {"1023", std::nullopt},  {"65536", std::nullopt},
      {"-8080", std::nullopt},  {"", std::nullopt},      {"+", std::nullopt},
      {"++8080", std::nullopt}, {"8080 ", std::nullopt}, {"0x1000", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(port(c.text), c.port) << '"' << c.text << '"';
}

}  // namespace
}  // namespace caldermoss::previews::docker_run
