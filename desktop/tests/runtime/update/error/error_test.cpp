/*
 * Checks that update error kinds and their stored text codes map one to one in both directions,
 * and that reading a code back accepts only its exact text.
 */
#include "runtime/update/error/error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace caldermoss::updates::error {
namespace {

TEST(UpdateError, EveryKindHasItsOwnCodeAndReadsBack) {
  std::set<std::string_view> seen;
  // Walks the enumerators by number, so they must run without gaps from zero, and the last one
  // must be named here or later ones go unchecked.
  for (std::size_t i = 0; i <= static_cast<std::size_t>(UpdateError::installer_recovery_required);
       ++i) {
    const auto kind = static_cast<UpdateError>(i);
    const std::string_view text = code(kind);
    EXPECT_TRUE(text.starts_with("UPDATE_")) << text;
    // insert reports false for a text already seen, which catches two kinds sharing a code.
    EXPECT_TRUE(seen.insert(text).second) << text;
    EXPECT_EQ(from_code(text), kind) << text;
    EXPECT_FALSE(debug_name(kind).empty());
  }
  EXPECT_EQ(seen.size(), 22u);
  // The order of the list is part of the vocabulary.
  EXPECT_EQ(code(UpdateError::unavailable), "UPDATE_UNAVAILABLE");
  EXPECT_EQ(code(UpdateError::replay_rejected), "UPDATE_REPLAY_REJECTED");
  EXPECT_EQ(code(UpdateError::installer_recovery_required), "UPDATE_INSTALLER_RECOVERY_REQUIRED");
  // The debug name need not follow the enumerator: replay_rejected gives just Replay.
  EXPECT_EQ(debug_name(UpdateError::replay_rejected), "Replay");
  EXPECT_EQ(debug_name(UpdateError::signature_invalid), "SignatureInvalid");
}

TEST(UpdateError, StoredCodesMatchExactly) {
  for (const char* text :
       {"update_unavailable", "Update_Unavailable", "UPDATE_UNAVAILABLE ", " UPDATE_UNAVAILABLE",
        "UPDATE_", "", "RUNTIME_IO_FAILED", "UPDATE_UNAVAILABLE\n", "Unavailable"})
    EXPECT_EQ(from_code(text), std::nullopt) << '"' << text << '"';
}

}  // namespace
}  // namespace caldermoss::updates::error
