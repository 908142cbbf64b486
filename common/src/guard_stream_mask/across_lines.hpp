#pragma once

// A value that holds a line feed can leave a stream of JSON lines without standing in any one
// line: its pieces are lines of their own, each one JSON value (`123456` and `789012` for the
// value "123456\n789012"). A line that may carry the start of such a value is held until the
// lines after it show whether the value stands there, so that no chunk gives a piece of it away
// before that is known. Where it stands, every line it covers is masked if that line stays one
// JSON value, and the stream is refused if not. A value's pieces meet the lines' ends, so what it
// covers of a line takes in the line's first or last byte: the line stays one value only when
// it is a number, true, false or null, which then becomes the mask's text as a string. At most
// one line fewer than the longest such value has is held; lines go out in order, and all of
// them at the end of the stream.
//
// A refusal drops what is held, but not what went out before it: the lines after a refused one
// follow those in the stream the parent gets, so the last lines that went out are kept (their
// ends, as far as a value can reach back into them) and a value that would run on from them is
// masked in the lines that have not gone out yet.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "guard_stream_mask/guard_stream_mask.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::guard_stream_mask::detail {

class AcrossLines {
 public:
  // The values that hold a line feed, taken from `values`, and those that hold CR LF or end in
  // CR as the lines are written; the others are left to each line's own check.
  explicit AcrossLines(const std::vector<secret::SecretString>& values);
  ~AcrossLines();
  AcrossLines(const AcrossLines&) = delete;
  AcrossLines& operator=(const AcrossLines&) = delete;

  // Some value holds a line feed.
  bool active() const { return !values_.empty(); }
  // The next line as it would leave, with its line feed. The lines settled by it go to `out`,
  // in order. False when a value stands across lines where it cannot be masked: nothing held
  // goes out, and the hold is emptied.
  bool take(std::string_view line, MaskedChunks& out);
  // The end of the stream: what is held goes out.
  void flush(MaskedChunks& out);
  // A push begins: what a refusal of it goes back to.
  void begin();
  // The push was refused, and nothing it made goes out: what is held is zeroed and dropped;
  // the lines that went out before the push still count.
  void drop();

 private:
  // A value cut at its line feeds: its first piece ends a line, each middle piece is a whole
  // line, its last piece begins one.
  struct Pieces {
    std::vector<std::string_view> parts;
    // The lines it covers: the last piece begins a line only when it is not empty.
    std::size_t lines = 0;
  };
  // The value stands in the held lines from `first` on, as far as they go; `whole` says
  // whether they go far enough. The line before the held ones is -1: a value that begins with
  // a line feed has nothing in it, so it has gone out, and only its line feed counts.
  bool stands(const Pieces& v, std::ptrdiff_t first, bool& whole) const;
  // The first line a value may begin in, as `stands` counts.
  std::ptrdiff_t earliest(const Pieces& v) const {
    return v.parts[0].empty() && went_out_ ? -1 : 0;
  }
  bool mask(const Pieces& v, std::ptrdiff_t first);
  void release(std::size_t n, MaskedChunks& out);
  // A line goes out: its end is kept for a refusal to come.
  void sent(std::string_view line);

  // A held line, or the end of one that went out before a refusal: it is matched against, and
  // not written or masked again.
  struct Line {
    std::string text;  // without its line feed
    bool out = false;
    bool cut = false;  // only the end of a line that went out
  };

  std::vector<secret::SecretString> values_;
  std::vector<Pieces> pieces_;
  std::deque<Line> held_;
  // The ends of the last lines that went out, a ring from `next_`: as many as a value can reach
  // back over, each as long as a piece and the mask's text before it.
  std::vector<Line> sent_;
  std::size_t next_ = 0;
  std::size_t tail_ = 0;
  bool went_out_ = false;  // a line has gone out before the held ones
  // The same when the push began.
  std::vector<Line> sent_before_;
  std::size_t next_before_ = 0;
  bool went_out_before_ = false;
  bool lead_ = false;  // some value begins with a line feed
};

}  // namespace caldermoss::guard_stream_mask::detail
