#include "json/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace caldermoss::json {
namespace {

enum class Shade : std::uint8_t { light, dark };
constexpr auto kShadeNames = named_enum::name_table<Shade::dark>({"light", "dark"});
constexpr const auto& enum_names(Shade) {
  return kShadeNames;
}

struct Inner {
  std::string ref;
  std::uint64_t revision = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
constexpr auto kInner =
    record::fields<Inner>(record::required<record::Text>("ref", &Inner::ref),
                          record::required<record::U64>("revision", &Inner::revision));

// One member of each presence, an enumeration, a nested record and a list of them.
struct Sample {
  std::optional<bool> flag;
  std::string name;
  std::optional<std::string> label;
  Shade shade = Shade::light;
  std::vector<Inner> items;
  std::optional<Shade> tint;
  friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr auto kSample = record::fields<Sample>(
    record::optional<record::Bool>("flag", &Sample::flag),
    record::required<record::Text>("name", &Sample::name),
    record::nullable<record::Text>("label", &Sample::label),
    record::required<record::Enum<Shade>>("shade", &Sample::shade),
    record::required<record::List<record::Of<kInner>>>("items", &Sample::items),
    record::omittable<record::Enum<Shade>>("tint", &Sample::tint));

Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(Record, ReadsTheObjectAndTheArrayFormAlike) {
  const Sample expected{std::nullopt, "n", std::nullopt, Shade::dark, {{"r", 7}}, std::nullopt};
  for (const char* text : {
           R"({"name":"n","label":null,"shade":"dark","items":[{"ref":"r","revision":7}]})",
           R"({"items":[["r",7]],"shade":{"dark":null},"label":null,"name":"n","flag":null})",
           // shorter: the trailing omittable member is absent
           R"([null,"n",null,"dark",[["r",7]]])",
       }) {
    auto read = record::read(kSample, parsed(text));
    ASSERT_TRUE(read) << text << ": " << read.error().message;
    EXPECT_EQ(*read, expected) << text;
  }
}

TEST(Record, RefusesWhatTheDescriptionDoesNotAllow) {
  struct Case {
    const char* text;
    ReadErrorKind kind;
    const char* path;
  };
  const Case cases[] = {
      // a nullable member must still be there; a required one may not be null
      {R"({"name":"n","shade":"dark","items":[]})", ReadErrorKind::missing_member, "label"},
      {R"({"name":null,"label":null,"shade":"dark","items":[]})", ReadErrorKind::wrong_type,
       "name"},
      // an omittable member may be left out, but not be null
      {R"({"name":"n","label":null,"shade":"dark","tint":null,"items":[]})",
       ReadErrorKind::wrong_type, "tint"},
      {R"({"name":"n","label":null,"shade":"dark","items":[],"extra":1})",
       ReadErrorKind::unknown_member, "extra"},
      // enumeration forms: exact names, one member, a null value
      {R"({"name":"n","label":null,"shade":"Dark","items":[]})", ReadErrorKind::invalid_value,
       "shade"},
      {R"({"name":"n","label":null,"shade":{"dark":{}},"items":[]})", ReadErrorKind::wrong_type,
       "shade"},
      {R"({"name":"n","label":null,"shade":{"dark":null,"light":null},"items":[]})",
       ReadErrorKind::invalid_value, "shade"},
      {R"({"name":"n","label":null,"shade":1,"items":[]})", ReadErrorKind::wrong_type, "shade"},
      // nested records name their place
      {R"({"name":"n","label":null,"shade":"dark","items":[{"ref":"r","revision":-1}]})",
       ReadErrorKind::out_of_range, "items[0].revision"},
      {R"({"name":"n","label":null,"shade":"dark","items":[["r",1,2]]})",
       ReadErrorKind::invalid_value, "items[0]"},
      {R"({"name":"n","label":null,"shade":"dark","items":[{"ref":"r","revision":1.5}]})",
       ReadErrorKind::float_not_allowed, "items[0].revision"},
      // the array form: longer fails, shorter leaves required members missing
      {R"([null,"n",null,"dark",[],"dark",1])", ReadErrorKind::invalid_value, ""},
      {R"([null,"n",null,"dark"])", ReadErrorKind::missing_member, "items"},
      {R"([null,"n",null,"dark",[],null])", ReadErrorKind::wrong_type, "tint"},
      {R"("n")", ReadErrorKind::wrong_type, ""},
  };
  for (const auto& c : cases) {
    auto read = record::read(kSample, parsed(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind, c.kind) << c.text << ": " << read.error().message;
    EXPECT_EQ(read.error().path, c.path) << c.text;
  }
}

TEST(Record, WritesDeclarationOrderWithAbsentMembersByPresence) {
  Sample s{std::nullopt, "n", std::nullopt, Shade::light, {{"r", 1}}, Shade::dark};
  EXPECT_EQ(
      *write(record::write(kSample, s)),
      R"({"name":"n","label":null,"shade":"light","items":[{"ref":"r","revision":1}],"tint":"dark"})");
  s.flag = false;
  s.label = "l";
  s.tint.reset();
  EXPECT_EQ(
      *write(record::write(kSample, s)),
      R"({"flag":false,"name":"n","label":"l","shade":"light","items":[{"ref":"r","revision":1}]})");
  EXPECT_EQ(
      *write(record::sorted(record::write(kSample, s))),
      R"({"flag":false,"items":[{"ref":"r","revision":1}],"label":"l","name":"n","shade":"light"})");
}

TEST(Record, OptionsSkipATagIgnoreUnknownsAndRefuseTheArrayForm) {
  const Value tagged = parsed(R"({"revision":2,"kind":"x","ref":"a"})");
  EXPECT_FALSE(record::read(kInner, tagged));
  auto read = record::read(kInner, tagged, {.tag = "kind"});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Inner{"a", 2}));
  read = record::read(kInner, parsed(R"(["x","a",2])"), {.tag = "kind"});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Inner{"a", 2}));

  EXPECT_TRUE(record::read(kInner, parsed(R"({"ref":"a","revision":2,"more":[]})"),
                           {.unknown = UnknownMembers::ignore}));
  EXPECT_FALSE(record::read(kInner, parsed(R"(["a",2])"), {.array_form = false}));
}

}  // namespace
}  // namespace caldermoss::json
