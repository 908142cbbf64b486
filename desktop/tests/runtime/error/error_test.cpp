/*
 * Checks the table of setup error codes for form, uniqueness and lookup by exact text, and pins
 * its size and a few spellings.
 */
#include "runtime/error/error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace caldermoss::runtime::error {
namespace {

TEST(RuntimeSetupError, CodesAreTheExactTextsAndTheirOwnDisplay) {
  std::set<std::string_view> seen;
  for (const auto& e : kAllCodes) {
    EXPECT_TRUE(e.code().starts_with("RUNTIME_")) << e.code();
    EXPECT_EQ(e.code().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_"), std::string_view::npos);
    EXPECT_TRUE(seen.insert(e.code()).second) << "twice: " << e.code();
    // Fatal because the next line dereferences the pointer.
    ASSERT_NE(from_code(e.code()), nullptr);
    EXPECT_EQ(*from_code(e.code()), e);
  }
  // Adding or removing a code means changing this count too.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(codes::io_failed.text(), "RUNTIME_IO_FAILED");
  EXPECT_EQ(codes::sidecar_storage_writer_in_use.text(), "RUNTIME_SIDECAR_STORAGE_WRITER_IN_USE");
  EXPECT_EQ(debug_text(codes::io_failed), "RuntimeSetupError { code: \"RUNTIME_IO_FAILED\" }");
  // Equal by code wherever they were made.
  EXPECT_EQ(RuntimeSetupError(std::string_view("RUNTIME_IO_FAILED")), codes::io_failed);
  // Lookup neither trims nor folds case.
  EXPECT_EQ(from_code("RUNTIME_IO_FAILED "), nullptr);
  EXPECT_EQ(from_code("runtime_io_failed"), nullptr);
}

}  // namespace
}  // namespace caldermoss::runtime::error
