// The strict reader's repeat notes against a small model of the rule, over generated documents.
//
// The model knows nothing of the reader: it builds each document as a tree, takes a repeated
// name's last value in the place of its first, and expects a note for every name given again in
// an object that still stands in that value, in the order the names are met.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/strict_json.hpp"

namespace caldermoss::json {
namespace {

struct Node {
  enum class Kind { scalar, array, object } kind = Kind::scalar;
  std::string scalar;
  std::vector<Node> elements;
  std::vector<std::pair<std::string, Node>> members;  // as written, repeats included
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  Node document() { return container(0, pick(2) == 0); }

 private:
  // A value below `depth`; containers thin out as it grows.
  Node value(std::size_t depth) {
    if (depth >= kMaxDepth || pick(10) < 3 + 2 * depth)
      return scalar();
    return container(depth, pick(3) != 0);
  }

  Node container(std::size_t depth, bool object) {
    Node node;
    if (!object) {
      node.kind = Node::Kind::array;
      for (std::size_t i = pick(4); i > 0; --i)
        node.elements.push_back(value(depth + 1));
      return node;
    }
    node.kind = Node::Kind::object;
    // Now and then an object wide enough to be looked up through the reader's index.
    const bool wide = pick(8) == 0;
    const std::size_t count = wide ? 16 + pick(8) : pick(6);
    for (std::size_t i = 0; i < count; ++i) {
      std::string name = wide && pick(3) != 0 ? "k" + std::to_string(pick(14))
                                              : std::string(1, static_cast<char>('a' + pick(3)));
      node.members.emplace_back(std::move(name), value(depth + 1));
    }
    return node;
  }

  Node scalar() {
    static constexpr std::string_view kScalars[] = {"0", "1", "null", "\"s\"", "true"};
    Node node;
    node.scalar = std::string(kScalars[pick(5)]);
    return node;
  }

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  static constexpr std::size_t kMaxDepth = 5;
  std::mt19937_64 rng_;
};

// Each name once, in the order first given, with the member that gave it last.
std::vector<std::pair<std::string, const Node*>> standing_members(const Node& object) {
  std::vector<std::pair<std::string, const Node*>> out;
  for (const auto& [name, value] : object.members) {
    bool found = false;
    for (auto& [have, last] : out) {
      if (have == name) {
        last = &value;
        found = true;
      }
    }
    if (!found)
      out.emplace_back(name, &value);
  }
  return out;
}

// The document as written, or with `standing` the value that stands, compactly.
void write_node(const Node& node, bool standing, std::string& out) {
  if (node.kind == Node::Kind::scalar) {
    out += node.scalar;
    return;
  }
  const bool array = node.kind == Node::Kind::array;
  std::vector<std::pair<std::string, const Node*>> members;
  if (array) {
    for (const auto& element : node.elements)
      members.emplace_back(std::string(), &element);
  } else if (standing) {
    members = standing_members(node);
  } else {
    for (const auto& [name, value] : node.members)
      members.emplace_back(name, &value);
  }
  out += array ? '[' : '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0)
      out += ',';
    if (!array)
      out += '"' + members[i].first + "\":";
    write_node(*members[i].second, standing, out);
  }
  out += array ? ']' : '}';
}

struct Expected {
  std::vector<Repeat> kept;
  // Every repeat in the order met: true for one kept, false for one inside a value that a later
  // member replaced.
  std::vector<bool> order;
};

void expect_notes(const Node& node, const Position& at, bool stands, Expected& out) {
  if (node.kind == Node::Kind::array) {
    for (std::size_t i = 0; i < node.elements.size(); ++i) {
      Position inner = at;
      inner.push_back(i);
      expect_notes(node.elements[i], inner, stands, out);
    }
    return;
  }
  if (node.kind != Node::Kind::object)
    return;
  const auto members = standing_members(node);
  std::vector<std::string> seen;
  for (const auto& [name, value] : node.members) {
    if (std::ranges::find(seen, name) != seen.end()) {
      if (stands)
        out.kept.push_back(Repeat{at, name});
      out.order.push_back(stands);
    } else {
      seen.push_back(name);
    }
    std::size_t place = 0;
    while (members[place].first != name)
      ++place;
    Position inner = at;
    inner.push_back(place);
    expect_notes(value, inner, stands && members[place].second == &value, out);
  }
}

Expected expected_notes(const Node& document) {
  Expected out;
  expect_notes(document, {}, true, out);
  return out;
}

// Whether some repeat dropped has a kept one before it and another after it.
bool kept_around_a_drop(const std::vector<bool>& order) {
  const auto first_drop = std::ranges::find(order, false);
  return first_drop != order.end() && first_drop != order.begin() &&
         std::find(first_drop, order.end(), true) != order.end();
}

std::string describe(const std::vector<Repeat>& repeats) {
  std::string out;
  for (const auto& r : repeats) {
    out += '[';
    for (std::size_t i = 0; i < r.object.size(); ++i)
      out += (i > 0 ? "," : "") + std::to_string(r.object[i]);
    out += "]" + r.name + " ";
  }
  return out;
}

TEST(StrictJsonRepeatRule, NotesEveryRepeatOfWhatStandsAndNothingElse) {
  constexpr std::size_t kDocuments = 600;
  Generator generate(0x5eed'0079);
  std::size_t with_drops = 0;
  std::size_t around_drops = 0;
  for (std::size_t n = 0; n < kDocuments; ++n) {
    const Node document = generate.document();
    std::string text;
    write_node(document, false, text);
    std::string standing;
    write_node(document, true, standing);
    const Expected want = expected_notes(document);
    with_drops += std::ranges::find(want.order, false) != want.order.end();
    around_drops += kept_around_a_drop(want.order);

    std::vector<Repeat> noted;
    auto parsed = parse_noting_repeats(text, {}, noted);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_EQ(write(*parsed).value(), standing) << text;
    ASSERT_EQ(describe(noted), describe(want.kept)) << text;

    std::vector<Position> places;
    ASSERT_TRUE(parse_noting_repeats(text, {}, places));
    ASSERT_EQ(places.size(), want.kept.size()) << text;
    for (std::size_t i = 0; i < places.size(); ++i)
      ASSERT_EQ(places[i], want.kept[i].object) << text;

    // Refusing the repeats of one name refuses exactly when that name repeats where it stands.
    for (const std::string_view name : {"a", "b", "k3"}) {
      bool repeated = false;
      for (const auto& r : want.kept)
        repeated = repeated || r.name == name;
      const auto refused =
          refuse_repeats(*parsed, noted, [&](const Value& object, std::string_view given) {
            return object.is_object() && given == name;
          });
      ASSERT_EQ(!refused.has_value(), repeated) << name << " in " << text;
    }
  }
  // The generated documents reach what the rule is about: values replaced with repeats inside
  // them, between repeats that stay.
  EXPECT_GT(with_drops, kDocuments / 10);
  EXPECT_GT(around_drops, kDocuments / 20);
}

}  // namespace
}  // namespace caldermoss::json
