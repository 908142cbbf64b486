#include <array>
#include <cstddef>
#include <cstdint>

#include "generated_context/context.hpp"

namespace caldermoss::generated_context {
namespace {

constexpr std::uint32_t kSize = 32;

// The product mark, a ring crossed by an upright bar, on the dark square of the brand. Drawn
// at compile time rather than decoded, so the icon needs no image library and no work at
// start-up.
constexpr std::array<std::uint8_t, std::size_t{kSize} * kSize * 4> draw_mark() {
  constexpr std::uint8_t bg[3] = {0x17, 0x17, 0x1a};
  constexpr std::uint8_t fg[3] = {0x7f, 0xd1, 0xa8};
  constexpr double centre = 15.5;
  constexpr double outer = 10.0;
  constexpr double inner = 7.0;
  std::array<std::uint8_t, std::size_t{kSize} * kSize * 4> rgba{};
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      const double dx = x - centre;
      const double dy = y - centre;
      // Squared distances: the same ring as comparing the root, with no root to take.
      const double r2 = dx * dx + dy * dy;
      const bool ring = r2 >= inner * inner && r2 <= outer * outer;
      const bool bar = (dx < 0 ? -dx : dx) <= 1.5 && (dy < 0 ? -dy : dy) <= outer;
      const std::uint8_t* c = (ring || bar) ? fg : bg;
      rgba[i++] = c[0];
      rgba[i++] = c[1];
      rgba[i++] = c[2];
      rgba[i++] = 0xff;
    }
  }
  return rgba;
}

constexpr auto kMark = draw_mark();

}  // namespace

platform::Icon default_window_icon() {
  platform::Icon icon;
  icon.width = kSize;
  icon.height = kSize;
  icon.rgba.assign(kMark.begin(), kMark.end());
  return icon;
}

}  // namespace caldermoss::generated_context
