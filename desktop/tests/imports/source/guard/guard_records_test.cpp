/*
 * Pins down the JSON text of the guard records: what each writes, what its reader accepts and what
 * it refuses. The cases start from the fixture's binding, written once and then spliced by hand
 * into larger records or damaged in one place. Reading and validity are tested apart, because a
 * record can parse and still hold values that `valid()` rejects.
 */
#include "imports/source/guard/guard_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "guard_fixture.hpp"

namespace source_guard = caldermoss::imports::source_guard;

namespace {

// `extra` lands after the closing brace, so it tests trailing text; with the default, the result
// is a plain object to nest in other records.
std::string binding_json(const std::string& extra = "") {
  return *guard_fixture::binding().write() + extra;
}

// The binding text with its closing brace replaced by `tail`.
std::string binding_with(const std::string& tail) {
  std::string b = *guard_fixture::binding().write();
  // Relies on the text ending in its brace: the tail `,"extra":1}` then adds a member and closes
  // the object again.
  b.pop_back();
  return b + tail;
}

TEST(GuardRecords, BindingValidity) {
  EXPECT_TRUE(guard_fixture::binding().valid());
  // Numbers are held to what a double represents exactly: 2^53-1 passes and 2^53 does not. The nil
  // UUID counts as well formed, so it passes too.
  const struct {
    const char* what;
    void (*change)(source_guard::GuardBinding&);
    bool valid;
  } cases[] = {
      {"fence 0", [](source_guard::GuardBinding& b) { b.fence = 0; }, false},
      {"revision 2^53",
       [](source_guard::GuardBinding& b) { b.sourceRevision = 9007199254740992ULL; }, false},
      {"revision 2^53-1",
       [](source_guard::GuardBinding& b) { b.effectRevision = 9007199254740991ULL; }, true},
      {"nil job",
       [](source_guard::GuardBinding& b) { b.jobRef = "00000000-0000-0000-0000-000000000000"; },
       true},
      {"bad attempt", [](source_guard::GuardBinding& b) { b.attemptId = "not-a-uuid"; }, false},
      {"upper nonce",
       [](source_guard::GuardBinding& b) { b.processGrant.nonce = std::string(64, 'A'); }, false},
      {"short nonce",
       [](source_guard::GuardBinding& b) { b.processGrant.nonce = std::string(63, 'a'); }, false},
      {"bad marker", [](source_guard::GuardBinding& b) { b.processGrant.markerRef = "x"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh binding for each case keeps one change from deciding the next result.
    auto b = guard_fixture::binding();
    c.change(b);
    EXPECT_EQ(b.valid(), c.valid) << c.what;
  }
}

TEST(GuardRecords, RoundTripsAndStrictReading) {
  auto b = guard_fixture::binding();
  auto text = b.write();
  ASSERT_TRUE(text);
  auto back = source_guard::GuardBinding::read(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);

  // `write` does not check values, so a binding with fence 0 still gives text to read back.
  const std::string zero_fence = [&] {
    auto z = b;
    z.fence = 0;
    return *z.write();
  }();
  auto read_zero = source_guard::GuardBinding::read(zero_fence);
  ASSERT_TRUE(read_zero);  // reads; the value check refuses it
  EXPECT_FALSE(read_zero->valid());

  const std::string grant_extra = [&] {
    std::string t = *b.write();
    // Inserting before `markerRef` puts the unknown member inside the nested grant, which shows
    // that strictness reaches below the top level.
    auto at = t.find("\"markerRef\"");
    return t.insert(at, "\"x\":1,");
  }();
  // In order: an unknown member, one inside the grant, a repeated `fence` even with the same
  // value, text after the object, and an unknown member holding a fraction.
  for (const std::string& bad :
       {binding_with(",\"extra\":1}"), grant_extra, binding_with(",\"fence\":3}"),
        binding_with("} x"), binding_with(",\"fence2\":1.0}")}) {
    EXPECT_FALSE(source_guard::GuardBinding::read(bad)) << bad;
  }
  // Whitespace after the object is the one kind of trailing text accepted here.
  EXPECT_TRUE(source_guard::GuardBinding::read(binding_json(" \n")));
}

TEST(GuardRecords, SettlementForms) {
  source_guard::GuardSettlement s;
  s.scope = source_guard::GuardSettlementScope::owned_process_group_v1;
  s.settlementRef = "6f1c2d3e-4b5a-4c6d-8e7f-0000000000aa";
  s.binding = guard_fixture::binding();
  s.shutdownConfirmed = true;
  // 2^64-1 here and 2^63 below both exceed the signed 64-bit range, so the round trip fails if
  // either passes through a signed integer or a double.
  s.markerIdentity = source_guard::DirectoryPair{18446744073709551615ULL, 7};
  s.payloadIdentity = source_guard::DirectoryPair{9223372036854775808ULL, 8};
  auto text = s.write();
  ASSERT_TRUE(text);
  // `rfind` with position 0 can match only at the start, so this is a prefix test that also fixes
  // the member order.
  EXPECT_EQ(text->rfind("{\"scope\":\"owned_process_group_v1\",\"settlementRef\"", 0), 0u);
  auto back = source_guard::GuardSettlement::read(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  const std::string b = binding_json();
  // Both arguments carry their own commas: `scope` ends with one and `marker` begins with one, so
  // an empty string leaves the member out and the JSON stays well formed.
  auto make = [&](const std::string& scope, const std::string& marker) {
    return "{" + scope + "\"settlementRef\":\"r\",\"binding\":" + b +
           ",\"shutdownConfirmed\":true,\"cleanupConfirmed\":false" + marker +
           ",\"payloadIdentity\":null}";
  };
  // An absent scope reads as empty, while a null one is refused below. `markerIdentity` is the
  // reverse: null is allowed, absence is not.
  auto no_scope = source_guard::GuardSettlement::read(make("", ",\"markerIdentity\":null"));
  ASSERT_TRUE(no_scope);
  EXPECT_FALSE(no_scope->scope);
  EXPECT_FALSE(no_scope->markerIdentity);
  const std::string refused[] = {
      make("\"scope\":null,", ",\"markerIdentity\":null"),
      make("\"scope\":\"other\",", ",\"markerIdentity\":null"),
      make("", ""),                             // markerIdentity must be present
      make("", ",\"markerIdentity\":[1]"),      // one number
      make("", ",\"markerIdentity\":[1,2,3]"),  // three
      make("", ",\"markerIdentity\":[-1,2]"),   // negative
      make("", ",\"markerIdentity\":[1.5,2]"),  // fraction
  };
  for (const auto& bad : refused)
    EXPECT_FALSE(source_guard::GuardSettlement::read(bad)) << bad;
}

// The payload's owner names the folder it was written in; an earlier version's record, without
// it, still reads.
TEST(GuardRecords, PayloadOwnerForms) {
  const std::string b = binding_json();
  const auto make = [&](const std::string& folder) {
    return "{\"binding\":" + b + ",\"identity\":[3,4]" + folder + "}";
  };
  auto with = source_guard::PayloadOwner::read(make(",\"folder\":[3,2]"));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->folder, (source_guard::DirectoryPair{3, 2}));
  auto text = with->write();
  ASSERT_TRUE(text);
  // Compares whole texts, so member order and spacing are fixed as well as values.
  EXPECT_EQ(*text, make(",\"folder\":[3,2]"));
  auto earlier = source_guard::PayloadOwner::read(make(""));
  ASSERT_TRUE(earlier);
  EXPECT_FALSE(earlier->folder);
  // An absent folder is left out again on writing, not written as null, so the older text comes
  // back unchanged.
  EXPECT_EQ(*earlier->write(), make(""));
  for (const auto& bad : {make(",\"folder\":null"), make(",\"folder\":[1]"),
                          make(",\"folder\":[3,2],\"folder2\":[3,2]")})
    EXPECT_FALSE(source_guard::PayloadOwner::read(bad)) << bad;
}

TEST(GuardRecords, DecisionAndBootOwnerForms) {
  const std::string b = binding_json();
  // Here `binding` precedes `kind`, yet the writer puts `kind` first: the reader takes either
  // order.
  auto launched =
      source_guard::ClaimDecision::read("{\"binding\":" + b + ",\"kind\":\"launched\"}");
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->kind, source_guard::ClaimDecision::Kind::Launched);
  auto never = source_guard::ClaimDecision::never_launched(guard_fixture::binding(), "ref");
  EXPECT_EQ(never.write()->rfind("{\"kind\":\"never_launched\",\"binding\":", 0), 0u);
  EXPECT_TRUE(source_guard::ClaimDecision::read(*never.write()));

  // A launched decision may not carry a settlement reference, and a never-launched one must, under
  // its snake-case name. An unknown or absent kind is refused too.
  const std::string refused[] = {
      "{\"kind\":\"launched\",\"binding\":" + b + ",\"settlement_ref\":\"r\"}",
      "{\"kind\":\"never_launched\",\"binding\":" + b + "}",
      "{\"kind\":\"never_launched\",\"binding\":" + b + ",\"settlementRef\":\"r\"}",
      "{\"kind\":\"maybe\",\"binding\":" + b + "}",
      "{\"binding\":" + b + "}",
  };
  for (const auto& bad : refused)
    EXPECT_FALSE(source_guard::ClaimDecision::read(bad)) << bad;

  // `read` takes any string such as "x" as the boot id; only the member's spelling matters here.
  EXPECT_TRUE(source_guard::BootOwner::read("{\"binding\":" + b + ",\"boot_id\":\"x\"}"));
  EXPECT_FALSE(source_guard::BootOwner::read("{\"binding\":" + b + ",\"bootId\":\"x\"}"));
}

TEST(GuardRecords, RuntimeIsKeptWholeWithItsTenMembers) {
  auto runtime = guard_fixture::runtime();
  source_guard::GuardIntent intent{guard_fixture::binding(), runtime};
  auto back = source_guard::GuardIntent::read(*intent.write());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->runtime, runtime);
  // One member out of ten is not enough, and below an eleventh is refused as well.
  EXPECT_FALSE(source_guard::NativeImportRuntime::read(R"({"root":"/r"})"));
  std::string extra = runtime.text;
  extra.pop_back();
  EXPECT_FALSE(source_guard::NativeImportRuntime::read(extra + ",\"more\":1}"));
}

}  // namespace
