/*
 * Checks how a copy grant is read from JSON, validated, written back, and reduced to the body that
 * identifies it, and how history error codes turn into source faults. The grant tests start from
 * one fixture grant and change JSON members before it is dumped to text, so the real parser runs
 * on the input. Reading and validity are separate steps: the first test needs both to pass, while
 * the round-trip test needs only reading and compares exact text.
 */
#include "imports/source/copy/worker/grant/grant.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "copy_fixture.hpp"
#include "imports/types/records_json.hpp"

namespace worker = caldermoss::imports::source_copy_worker;
namespace types = caldermoss::imports::types;
using Kind = caldermoss::source_fault::SourceFault::Kind;

namespace {

// Read and checked, as the import-service client does before a grant reaches anyone.
std::optional<worker::CopyGrant> accepted(const nlohmann::ordered_json& grant) {
  // The JSON is dumped to text and parsed again, so refusals by the reader (an extra or missing
  // member) are covered as well as refusals by valid().
  auto read = types::read_json<worker::CopyGrantForm>(grant.dump());
  // A failed read has no grant to call valid() on, so the order of the two tests matters. Both
  // failures give nullopt, and callers cannot tell them apart.
  if (!read || !read->valid())
    return std::nullopt;
  return std::move(*read);
}

TEST(CopyGrant, ReadingAndValidity) {
  const auto base = copy_fixture::grant("/srv/projects/app");
  struct Case {
    const char* what;
    std::function<void(nlohmann::ordered_json&)> change;
    bool ok;
  };
  // Each refused nonce breaks one rule: 63 letters plus "A" has the right length but the wrong
  // case, while 63 and 65 sit on either side of the accepted 64. The all-zero and all-f
  // generations pass even though a version digit of 0 in an ordinary generation is refused, so
  // those two are exceptions to the digit rules. Upper case is fine in a generation but not in
  // operationRef.
  const std::vector<Case> cases = {
      {"as sent", [](auto&) {}, true},
      {"nonce with an upper-case digit", [](auto& g) { g["nonce"] = std::string(63, 'a') + "A"; },
       false},
      {"nonce of 63", [](auto& g) { g["nonce"] = std::string(63, 'a'); }, false},
      {"nonce of 65", [](auto& g) { g["nonce"] = std::string(65, 'a'); }, false},
      {"all-zero generation",
       [](auto& g) { g["nativeGeneration"] = "00000000-0000-0000-0000-000000000000"; }, true},
      {"all-f generation in upper case",
       [](auto& g) { g["nativeGeneration"] = "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"; }, true},
      {"version digit 0",
       [](auto& g) { g["nativeGeneration"] = "3c4d5e6f-7a8b-0c9d-8e0f-1a2b3c4d5e6f"; }, false},
      {"version digit 9",
       [](auto& g) { g["nativeGeneration"] = "3c4d5e6f-7a8b-9c9d-8e0f-1a2b3c4d5e6f"; }, false},
      {"variant digit c",
       [](auto& g) { g["nativeGeneration"] = "3c4d5e6f-7a8b-4c9d-ce0f-1a2b3c4d5e6f"; }, false},
      {"an extra member", [](auto& g) { g["extra"] = 1; }, false},
      {"a flag missing", [](auto& g) { g.erase("discard"); }, false},
      {"optional trio absent",
       [](auto& g) {
         // These three may be absent, unlike "discard" in the case before, whose absence fails the
         // read.
         g.erase("review");
         g.erase("inspection");
         g.erase("reviewRef");
       },
       true},
      {"operationRef in another case",
       [](auto& g) { g["operationRef"] = "5E0F4C1A-8B2D-4C3E-9F10-2A3B4C5D6E7F"; }, false},
      {"plan of another import",
       [](auto& g) { g["plan"]["importRef"] = "1b7c6a52-0d55-4f0c-9a51-3f1d3b8f2a10"; }, false},
      {"plan of another source revision", [](auto& g) { g["plan"]["sourceRevision"] = 3; }, false},
      {"operation path elsewhere", [](auto& g) { g["plan"]["operationPath"] = "/tmp/x"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    auto g = base;
    c.change(g);
    EXPECT_EQ(accepted(g).has_value(), c.ok) << c.what;
  }
}

TEST(CopyGrant, IsWrittenBackInItsMemberOrderWithNullForWhatWasLeftOut) {
  const auto base = copy_fixture::grant("/srv/projects/app");
  struct Case {
    const char* what;
    std::function<void(nlohmann::ordered_json&)> change;
    std::function<void(nlohmann::ordered_json&)> written;
  };
  const std::vector<Case> cases = {
      {"as sent", [](auto&) {}, [](auto&) {}},
      {"review and inspection held",
       [](auto& g) {
         // "b" is put before "a" on purpose: ordered_json keeps insertion order, so a writer that
         // sorted the keys of a held value would fail the text comparison.
         g["review"] = {{"b", 1}, {"a", 2}};
         g["inspection"] = {{"kind", "x"}};
         g["reviewRef"] = "5e0f4c1a-8b2d-4c3e-9f10-2a3b4c5d6e7f";
       },
       [](auto&) {}},
      {"optional trio absent",
       [](auto& g) {
         g.erase("review");
         g.erase("inspection");
         g.erase("reviewRef");
       },
       [&base](auto& g) {
         // Starting over from base puts the three members back in their original places before
         // they are set to null. Assigning them to the erased object would append them at the end,
         // and the expected text would have the wrong order.
         g = base;
         g["review"] = nullptr;
         g["inspection"] = nullptr;
         g["reviewRef"] = nullptr;
       }},
  };
  for (const auto& c : cases) {
    auto sent = base;
    c.change(sent);
    auto read = types::read_json<worker::CopyGrantForm>(sent.dump());
    ASSERT_TRUE(read) << c.what << ": " << read.error().message;
    // The expectation starts as what was sent, so a case whose written step does nothing demands
    // an exact round trip.
    auto expected = sent;
    c.written(expected);
    auto written = types::write_json<worker::CopyGrantForm>(*read);
    ASSERT_TRUE(written) << c.what;
    // Comparing text rather than parsed values makes member order count.
    EXPECT_EQ(*written, expected.dump()) << c.what;
  }
}

// The body holds just three members, sorted by name: nativeGeneration, nonce, operationRef. The
// comparison is byte for byte, so another order or added whitespace fails.
TEST(CopyGrant, BodyIsTheIdentityInNameOrder) {
  auto g = accepted(copy_fixture::grant("/srv/projects/app"));
  ASSERT_TRUE(g);
  EXPECT_EQ(caldermoss::json::write(g->body()).value(),
            std::string("{\"nativeGeneration\":\"") + copy_fixture::kGeneration +
                "\",\"nonce\":\"" + copy_fixture::kNonce + "\",\"operationRef\":\"" +
                copy_fixture::kOperation + "\"}");
}

TEST(CopyGrant, HistoryFailureCodesBecomeFaults) {
  using C = types::ErrorCode;
  // Codes with a matching fault kind keep it, while interrupted, evidence_incomplete,
  // vault_unconfirmed, auth_required and revision_conflict all fold into DependencyUnavailable. A
  // caller that sees that kind cannot recover which code caused it.
  const std::pair<C, Kind> cases[] = {
      {C::cancelled, Kind::Cancelled},
      {C::interrupted, Kind::DependencyUnavailable},
      {C::evidence_incomplete, Kind::DependencyUnavailable},
      {C::vault_unconfirmed, Kind::DependencyUnavailable},
      {C::auth_required, Kind::DependencyUnavailable},
      {C::copy_git_network_failed, Kind::CopyGitNetworkFailed},
      {C::copy_history_depth_exceeded, Kind::CopyHistoryDepthExceeded},
      {C::unsafe_path, Kind::UnsafePath},
      {C::source_changed, Kind::SourceChanged},
      {C::limit_exceeded, Kind::LimitExceeded},
      {C::revision_conflict, Kind::DependencyUnavailable},
  };
  for (const auto& [code, kind] : cases)
    EXPECT_EQ(worker::history_fault(code).kind(), kind) << static_cast<int>(code);
}

}  // namespace
