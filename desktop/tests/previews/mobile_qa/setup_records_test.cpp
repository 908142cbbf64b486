/*
 * Checks which setup records the reader accepts and how they are written back. The reader takes a
 * pointer and gives a result around an optional, so a failed read and an absent record stay
 * distinct, and a present record is reached with two dereferences.
 */
#include "previews/mobile_qa/setup_records/setup_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::mobile_qa::setup_records {
namespace {

using nlohmann::ordered_json;

TEST(MobileSetup, ComponentsArchitectureAndDiskAreHeldToTheirRanges) {
  const auto details = [](ordered_json free_disk, std::string arch = "x64",
                          std::string component = "android_emulator") {
    // The outermost braces after "components" make the array, the next pair the single object in
    // it.
    return ordered_json{{"components", {{{"status", "needs_update"}, {"id", component}}}},
                        {"hostArchitecture", arch},
                        {"hostSupported", true},
                        {"freeDiskGb", free_disk}};
  };
  // Numbers as the strict reader parses them: non-negative integers unsigned.
  for (const ordered_json& good :
       {ordered_json(0u), ordered_json(4294967295u), ordered_json(nullptr)}) {
    const ordered_json v = details(good);
    auto read = read_mobile_setup(&v);
    // Both layers are tested: the read succeeded, and it found a record.
    ASSERT_TRUE(read.has_value() && *read) << good.dump();
    EXPECT_EQ(to_json(**read)["freeDiskGb"], good);
  }
  const ordered_json v = details(7u);
  EXPECT_EQ(
      to_json(**read_mobile_setup(&v)).dump(),
      R"({"hostSupported":true,"hostArchitecture":"x64","components":)"
      R"([{"id":"android_emulator","status":"needs_update","version":null}],"freeDiskGb":7})");
  // 4294967296 is one past the largest accepted size, 4294967295; fractions and negatives fail
  // too, as do names outside the fixed sets.
  for (const ordered_json& bad : {details(12.5), details(-1), details(4294967296u),
                                  details(1u, "x86_64"), details(1u, "x64", "gradle")}) {
    EXPECT_FALSE(read_mobile_setup(&bad).has_value()) << bad.dump();
  }
  // No record at all is a successful read that holds nothing.
  EXPECT_FALSE(read_mobile_setup(nullptr)->has_value());

  // A component may leave out its version; it is written as null.
  const ordered_json no_version = {{"hostSupported", false},
                                   {"hostArchitecture", "arm64"},
                                   {"components", {{{"id", "java"}, {"status", "missing"}}}}};
  auto read = read_mobile_setup(&no_version);
  ASSERT_TRUE(read.has_value() && *read);
  EXPECT_EQ(to_json(**read)["components"].dump(),
            R"([{"id":"java","status":"missing","version":null}])");
}

}  // namespace
}  // namespace caldermoss::mobile_qa::setup_records
