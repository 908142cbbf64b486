/*
 * Pins the generated command tables to known counts, names and order. Names, owners and permission
 * texts are parallel: entry i of the names belongs to owner i and to allow text i, and its deny
 * text follows one table length later. The sorted order checked first is what the binary search in
 * owner_of depends on. Changing the command list means updating the literal counts here.
 */
#include "generated_context/command_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "generated_context/permission_texts.hpp"

namespace {

// The name list is usable where the shell's dispatch table is checked at compile time.
static_assert(caldermoss::generated_context::is_command_name("get_project"));
static_assert(!caldermoss::generated_context::is_command_name("get-project"));

TEST(CommandList, HoldsEveryCommandOnceInByteOrder) {
  ASSERT_EQ(caldermoss::generated_context::command_names.size(), 382u);
  EXPECT_TRUE(std::ranges::is_sorted(caldermoss::generated_context::command_names));
  // Looks at neighbours only, which finds every duplicate because the names are sorted.
  EXPECT_EQ(std::ranges::adjacent_find(caldermoss::generated_context::command_names),
            caldermoss::generated_context::command_names.end());
  EXPECT_EQ(caldermoss::generated_context::command_names.front(), "acknowledge_removal");
  EXPECT_EQ(caldermoss::generated_context::command_names.back(), "write_terminal_input");

  // Both searches return the first of equally long names, so a tie would go to the one earlier in
  // byte order.
  auto by_length = [](std::string_view a, std::string_view b) { return a.size() < b.size(); };
  EXPECT_EQ(*std::ranges::min_element(caldermoss::generated_context::command_names, by_length),
            "get_project");
  EXPECT_EQ(*std::ranges::max_element(caldermoss::generated_context::command_names, by_length),
            "run_agent_run_context_materializer_smoke_check");
}

TEST(CommandList, OwnersMatchTheCountsPerSubsystem) {
  // Maps each subsystem number to its count of commands; the counts add up to the 382 names.
  // Comparing whole maps also catches a subsystem that is new or has lost its last command.
  const std::map<int, std::size_t> expected = {
      {3, 4},   {4, 1},   {5, 5},   {7, 5},   {8, 4},   {10, 1},  {11, 13}, {12, 1},
      {15, 5},  {17, 2},  {18, 3},  {19, 5},  {23, 10}, {25, 9},  {26, 18}, {27, 20},
      {28, 7},  {29, 15}, {30, 35}, {31, 14}, {32, 10}, {33, 13}, {34, 23}, {35, 17},
      {36, 15}, {37, 5},  {38, 3},  {39, 6},  {40, 26}, {41, 7},  {42, 9},  {43, 9},
      {44, 15}, {45, 6},  {46, 8},  {47, 7},  {48, 8},  {49, 9},  {50, 9}};
  std::map<int, std::size_t> actual;
  for (auto owner : caldermoss::generated_context::command_owners) {
    ++actual[owner];
  }
  EXPECT_EQ(actual, expected);

  // For known names only: lower_bound gives the place where an absent name would go, so the owner
  // of a neighbour would come back, or an index past the end.
  auto owner_of = [](std::string_view name) {
    auto it = std::ranges::lower_bound(caldermoss::generated_context::command_names, name);
    return caldermoss::generated_context::command_owners[static_cast<std::size_t>(
        it - caldermoss::generated_context::command_names.begin())];
  };
  EXPECT_EQ(owner_of("get_cost_report"), 34);
  EXPECT_EQ(owner_of("send_test_notification"), 48);
  EXPECT_EQ(owner_of("get_media_environment"), 39);
}

TEST(CommandList, MatchesWholeNamesExactly) {
  struct Case {
    std::string_view name;
    bool known;
  };
  // The view of length 16 keeps the NUL after the 15 characters of the name; without the explicit
  // length it would end before the NUL and match.
  const Case cases[] = {
      {"get_cost_report", true},
      {"acknowledge_removal", true},
      {"write_terminal_input", true},
      {"Get_cost_report", false},
      {"GET_COST_REPORT", false},
      {"get-cost-report", false},
      {"get_cost_repor", false},
      {"get_cost_reports", false},
      {" get_cost_report", false},
      {"get_cost_report ", false},
      {std::string_view("get_cost_report\0", 16), false},
      {"", false},
      {"defer_app_update", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(caldermoss::generated_context::is_command_name(c.name), c.known)
        << '"' << c.name << '"';
  }
}

// 382 allow texts fill positions 0 to 381 and 382 deny texts 382 to 763. Pairing by index works
// because '_' and '-' both sort before the lowercase letters.
TEST(PermissionTexts, AllowThenDenyForEveryCommand) {
  const auto texts = caldermoss::generated_context::permission_texts();
  ASSERT_EQ(texts.size(), 764u);
  EXPECT_TRUE(std::ranges::is_sorted(texts, {},
                                     &caldermoss::generated_context::PermissionText::identifier));
  EXPECT_EQ(texts[0].identifier, "allow-acknowledge-removal");
  EXPECT_EQ(texts[381].identifier, "allow-write-terminal-input");
  EXPECT_EQ(texts[382].identifier, "deny-acknowledge-removal");
  EXPECT_EQ(texts[763].identifier, "deny-write-terminal-input");

  for (std::size_t i = 0; i < caldermoss::generated_context::command_names.size(); ++i) {
    const auto& allow = texts[i];
    const auto& deny = texts[i + caldermoss::generated_context::command_names.size()];
    SCOPED_TRACE(std::string(caldermoss::generated_context::command_names[i]));
    EXPECT_EQ(allow.kind, caldermoss::generated_context::PermissionKind::allow);
    EXPECT_EQ(deny.kind, caldermoss::generated_context::PermissionKind::deny);
    EXPECT_EQ(allow.command, caldermoss::generated_context::command_names[i]);
    EXPECT_EQ(deny.command, caldermoss::generated_context::command_names[i]);
    // Cuts off "allow-" (6 characters) and "deny-" (5), so the rest must be equal.
    EXPECT_EQ(allow.identifier.substr(6), deny.identifier.substr(5));
  }
}

TEST(PermissionTexts, IdentifierTurnsBackIntoItsCommand) {
  for (const auto& p : caldermoss::generated_context::permission_texts()) {
    std::string_view prefix =
        p.kind == caldermoss::generated_context::PermissionKind::allow ? "allow-" : "deny-";
    ASSERT_TRUE(p.identifier.starts_with(prefix)) << p.identifier;
    std::string name(p.identifier.substr(prefix.size()));
    // Nothing is lost on the way back, since command names contain no hyphens of their own.
    std::ranges::replace(name, '-', '_');
    EXPECT_EQ(name, p.command);
    EXPECT_TRUE(caldermoss::generated_context::is_command_name(name)) << p.identifier;
  }

  // The result is compared with the end of a separate permission_texts() call, so each call must
  // refer to the same storage.
  auto find = [](std::string_view id) {
    return std::ranges::find(caldermoss::generated_context::permission_texts(), id,
                             &caldermoss::generated_context::PermissionText::identifier);
  };
  EXPECT_NE(find("allow-get-project"), caldermoss::generated_context::permission_texts().end());
  EXPECT_NE(find("deny-get-project"), caldermoss::generated_context::permission_texts().end());
  auto longest = find("allow-run-agent-run-context-materializer-smoke-check");
  ASSERT_NE(longest, caldermoss::generated_context::permission_texts().end());
  // 6 for "allow-" plus 46 for the longest command name.
  EXPECT_EQ(longest->identifier.size(), 52u);
}

}  // namespace
