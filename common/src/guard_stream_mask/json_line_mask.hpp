#pragma once

// Masks JSON lines without building a JSON value. The common line (plain names, strings that do
// not hold JSON, shallow nesting) is read and written in one pass: each token is written as it is
// read, and each object's members are put in order of their names when it closes. A line the one
// pass leaves alone is read into a flat tree of spans (strings with escapes decoded into one
// buffer per line), walked, and written with members sorted by their masked names; strings that
// hold JSON are read and written the same way, one tree per level. Both answer only for lines
// whose output they can vouch for byte for byte; anything else (very deep lines, names that may
// hold JSON, numbers beyond what the full walk reads, faults of any kind) is left to the full
// walk, which decides the output or the fault.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard_stream_mask/byte_stops.hpp"
#include "guard_stream_mask/guard_stream_mask.hpp"
#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"
#include "wiping_allocator/wiping_allocator.hpp"

namespace caldermoss::guard_stream_mask {

class JsonLineMask {
 public:
  using Out = detail::Written;

  explicit JsonLineMask(const ValueIndex& index);
  ~JsonLineMask();
  JsonLineMask(const JsonLineMask&) = delete;
  JsonLineMask& operator=(const JsonLineMask&) = delete;

  // The masked line with its line feed in `out`; false (and `out` empty) when the line needs the
  // full walk. `claude` and `interrupt` say whether the line may be a result or an interrupt
  // answer whose fields are restored after masking: such lines are left to the full walk.
  bool mask(std::string_view line, bool claude, bool interrupt, std::string& out);

  // The common line in one pass, read from the front of `text` and written as it is read, each
  // object's members put in order when it closes: the masked line with its line feed appended
  // to `out`, and in `used` the bytes it took. False, with `out` as it was, when the line is
  // anything it does not answer for (including one that has not ended yet); `mask` then takes
  // it. At `final` the line may end with `text`.
  bool quick(std::string_view text, bool final, bool claude, bool interrupt, std::size_t& used,
             Out& out);
  // The line `quick` made last was written token by token as read, and no value begins in any
  // of its strings or numbers: only its punctuation is left for a value to begin at.
  bool proven() const { return proven_; }

 private:
  // Walk depths up to this one are handled here; the full walk owns the depth faults above it.
  static constexpr int kWalkLimit = 30;
  // A string holding JSON is walked two steps deeper than the string itself.
  static constexpr std::size_t kLevels = kWalkLimit / 2 + 2;
  // Objects and arrays nested deeper than this in one text go to the full walk.
  static constexpr std::size_t kDeepest = 32;

  enum class Type : std::uint8_t { object, array, string, number, literal };
  struct Node {
    const char* text = nullptr;  // decoded string, number as written back, literal
    const char* raw = nullptr;   // string: the bytes between its quotation marks as read;
                                 // container: its bytes from the opening bracket
    const char* name = nullptr;  // decoded member name, for a member of an object
    std::uint64_t key = 0;       // the name's first bytes, as Member::key
    std::uint32_t size = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t name_size = 0;
    std::uint32_t number_at = 0;  // where the text is in the tree's number buffer
    std::uint32_t first = 0;      // first child, for a container with children
    std::uint32_t next = 0;       // next sibling; 0 for the last
    Type type = Type::literal;
    bool clean = false;        // no value may begin in the text
    bool copy = false;         // string: `raw` is already the text as the writer spells it
    bool name_plain = false;   // the name has no escape and no value may begin in it
    bool name_clean = false;   // no value may begin in the name
    bool number_text = false;  // the text is in the number buffer (set once reading is done)
    // Walked and written, it comes out byte for byte as read (`raw` spans a container); a
    // container's height is how many levels it holds below it.
    bool verbatim = false;
    std::uint8_t height = 0;
  };
  // One JSON text: the line, or a string in it that holds JSON.
  struct Tree {
    std::vector<Node> nodes;  // storage, reused: a text's nodes are those it made
    // Strings with escapes, and floats and "-0" as they are written back: the line's own
    // bytes, zeroed whenever their storage goes.
    wiping_allocator::ZeroingString decoded;
    wiping_allocator::ZeroingString numbers;
    std::uint32_t used = 0;  // the nodes the last text read made
    void wipe();
    void wipe_storage();  // all of it, as the tree goes
  };
  [[gnu::always_inline]] static void copy(char* to, const char* from, std::size_t n) {
    detail::copy_span(to, from, n);
  }
  struct Member {
    std::uint64_t key;  // the name's first eight bytes, for ordering without a call
    const char* name;   // the name as written, unless it was masked
    std::uint32_t size;
    std::uint32_t node;
    std::uint32_t masked_at;  // where a masked name is in names_
    bool masked;
  };
  struct Frame {
    std::uint32_t node;
    std::uint32_t last;
    bool object;
    bool verbatim = true;
    std::uint8_t height = 0;
  };
  // A string read: its decoded text and how it may be written back.
  struct Str {
    const char* text;
    std::uint32_t size;
    const char* raw;
    std::uint32_t raw_size;
    bool clean;
    bool copy;
  };
  // `text`: a string that looked like JSON turned out not to be (a repeated name), and is
  // masked as text.
  enum class Step : std::uint8_t { done, full_walk, text };

  bool read(Tree& tree, std::string_view text);
  const char* quick_string(Tree& tree, const char* p, const char* end, Str& out) const;
  const char* read_string(Tree& tree, const char* p, const char* end, Str& out) const;
  const char* read_number(Tree& tree, const char* p, const char* end, Node& node);
  bool clean_text(std::string_view text) const;

  Step write_value(Tree& tree, std::uint32_t at, bool in_protocol, std::string_view enclosing,
                   int depth, bool inner, Out& out);
  Step write_object(Tree& tree, std::uint32_t at, bool in_protocol, std::string_view enclosing,
                    int depth, bool inner, Out& out);
  Step write_string(const Node& node, int depth, Out& out);
  Step write_nested(const Node& node, int depth, Out& out);
  // `text` reads as JSON in which no value may stand, however deep: read as data reads it, it
  // would come out with nothing masked. False also where that cannot be told here.
  bool holds_no_value(std::string_view text, int depth);
  void write_text(const Node& node, Out& out);
  bool write_number(const Node& node, Out& out);
  bool write_masked(std::string_view text, Out& out);
  void append_quoted(Out& out, std::string_view text) const;
  bool control_word(std::string_view name, std::string_view text, std::string_view enclosing,
                    const Node* type_node);
  std::string_view member_name(const Member& m) const {
    return m.masked ? std::string_view(names_.data() + m.masked_at, m.size)
                    : std::string_view(m.name, m.size);
  }
  bool member_less(const Member& a, const Member& b) const {
    if (a.key != b.key)
      return a.key < b.key;
    return member_name(a) < member_name(b);
  }

  // The one-pass reader's pieces.
  struct Placed {
    std::uint64_t key;
    const char* name;
    std::uint32_t size;
    std::uint32_t start;  // where `"name":value` begins in the output
    std::uint32_t end;
  };
  struct Open {
    std::uint32_t at;  // the opening bracket in the output
    std::uint32_t base;
    bool object;
    bool sorted;
  };
  template <bool kWatchType, bool kOnePair>
  bool quick_as(std::string_view text, bool final, std::size_t& used, Out& out);
  static constexpr std::size_t kQuickDepth = 16;
  static constexpr std::size_t kSlack = 64;
  // At least quick_as's frame: its registers saved, its locals (the open brackets) and its return;
  // the sanitizer's red zones make it larger.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr std::size_t kQuickFrameBytes = 8192;
#else
  static constexpr std::size_t kQuickFrameBytes = 1024;
#endif
  const char* plain_stop(const char* p, const char* end) const;
  // The stops of the text's bytes from `at`, one bit each.
  struct Window {
    static constexpr std::size_t kBytes = 64;
    std::uintptr_t at = 0;
    std::uint64_t bits = 0;
  };
  static constexpr int kPlainWindows = 3;
  template <bool kOnePair>
  const char* plain_run(Window& window, const char* p, const char* end) const;
  const char* pass_string(const char* p, const char* plain, const char* end, Out& out);
  const char* pass_number(const char* p, const char* end, Out& out);
  bool reorder(Placed* first, Placed* last, std::size_t open, char* base, std::size_t written);
  static bool placed_less(const Placed& a, const Placed& b) {
    if (a.key != b.key)
      return a.key < b.key;
    return std::string_view(a.name, a.size) < std::string_view(b.name, b.size);
  }

  const ValueIndex& index_;
  bool proven_ = false;
  // Raw escapes are checked for values only when every value has a JSON-escaped form.
  bool raw_check_ = true;
  // Some value begins with a byte that a number's text can hold.
  bool number_starts_ = false;
  // Some value begins with a byte that can stand inside a character or an escape.
  bool inner_starts_ = false;
  // Some value holds a quotation mark.
  bool quoted_values_ = false;
  // Some value begins with a backslash: the escaped form of a value that begins with a
  // character the writer escapes. In a text that holds it, it is written with its backslash
  // escaped, a spelling that is no value's, so where a text holds a backslash its decoded text
  // is what must be searched.
  bool backslash_starts_ = false;
  // The string pass_string wrote last holds no value as written.
  bool written_proven_ = false;
  // The bytes a block scan reads, or kNoBlocks when the string scan goes byte by byte.
  static constexpr std::ptrdiff_t kNoBlocks = PTRDIFF_MAX;
  std::ptrdiff_t reach_ = kNoBlocks;
  bool one_pair_ = false;    // the block scan may take the values' one pair of first bytes as given
  detail::ByteStops watch_;  // string bytes, and the plain bytes values begin with
  detail::ByteStops string_;  // string bytes only, once a value may begin in the string
  detail::ByteStops escape_;  // bytes the writer escapes
  std::array<Tree, kLevels> trees_;
  std::array<Out, kLevels> outs_;
  std::size_t level_ = 0;
  std::array<Frame, kDeepest> frames_;
  wiping_allocator::ZeroingString scanned_;
  wiping_allocator::ZeroingString names_;
  std::vector<Member> members_;
  std::unique_ptr<json::Value> word_;  // one string value, reused for the protocol check
  std::optional<std::string> type_word_;
  std::vector<Placed> placed_;
  wiping_allocator::ZeroingString moved_;  // an object's members while they are put in order
  Tree spare_;                             // strings the one pass hands to the full string reader
};

// What `body` reads as between quotation marks, read as the strict reader reads a JSON string,
// or nothing where it does not read as one. It is decoded straight into zeroed storage: a
// project value is never handed to the general reader, whose buffers and fault texts keep what
// they read.
std::optional<secret::SecretString> string_body(std::string_view body);

}  // namespace caldermoss::guard_stream_mask
