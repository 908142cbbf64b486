#pragma once

// Masks one JSON line in a single pass over its bytes: the line is read into a flat tree of
// spans (strings with escapes are decoded into one buffer per line), walked, and written straight
// out with members sorted by their masked names. It answers only for lines whose output it can
// vouch for byte for byte; anything else (floats, strings that may hold JSON, very deep lines,
// faults of any kind) is left to the full walk, which decides the output or the fault.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "project_imports/guard_stream_mask/guard_stream_mask.hpp"

namespace caldermoss::project_imports::guard_stream_mask {

class JsonLineMask {
 public:
  explicit JsonLineMask(const ValueIndex& index);
  ~JsonLineMask();
  JsonLineMask(const JsonLineMask&) = delete;
  JsonLineMask& operator=(const JsonLineMask&) = delete;

  // The masked line with its line feed in `out`; false (and `out` empty) when the line needs the
  // full walk. `claude` and `interrupt` say whether the line may be a result or an interrupt
  // answer whose fields are restored after masking: such lines are left to the full walk.
  bool mask(std::string_view line, bool claude, bool interrupt, std::string& out);

 private:
  enum class Type : std::uint8_t { object, array, string, number, literal };
  struct Node {
    Type type = Type::literal;
    const char* text = nullptr;  // string (decoded), number or literal
    std::uint32_t size = 0;
    const char* name = nullptr;  // decoded member name, for a member of an object
    std::uint32_t name_size = 0;
    std::uint32_t first = 0;  // first child, for a container with children
    std::uint32_t count = 0;
    std::uint32_t next = 0;  // next sibling; 0 for the last
    // The text (or name) has no escape and no place where a value may begin: it is written
    // back as it was read.
    bool plain = false;
    bool name_plain = false;
  };
  struct Member {
    std::uint32_t node;
    std::uint32_t name_at;  // masked name in names_, unless the name is plain
    std::uint32_t name_size;
  };

  bool parse(std::string_view line);
  bool parse_value(std::uint32_t at, int depth);
  bool parse_string(const char*& text, std::uint32_t& size, bool& plain);
  void skip_space() {
    const char* p = at_;
    while (p != end_ && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
      ++p;
    at_ = p;
  }
  std::string_view masked_name(const Member& m) const {
    const Node& n = nodes_[m.node];
    if (n.name_plain)
      return {n.name, n.name_size};
    return {names_.data() + m.name_at, m.name_size};
  }

  bool write(const Node& node, bool in_protocol, std::string_view enclosing, std::string& out);
  bool write_object(const Node& node, bool in_protocol, std::string_view enclosing,
                    std::string& out);
  // Written back byte for byte, whatever its place in the line.
  static bool plain_scalar(const Node& node);
  bool control_word(std::string_view name, std::string_view text, std::string_view enclosing,
                    const Node* type_node);
  bool write_masked(std::string_view text, std::string& out);
  void wipe();

  const ValueIndex& index_;
  // By byte: 0 plain, 1 may begin a value, 2 ends a plain run inside a string.
  std::array<std::uint8_t, 256> class_{};
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  std::vector<Node> nodes_;
  std::string decoded_;
  std::string scanned_;
  std::string names_;
  std::vector<Member> members_;
  std::unique_ptr<json::Value> word_;  // one string value, reused for the protocol check
};

}  // namespace caldermoss::project_imports::guard_stream_mask
