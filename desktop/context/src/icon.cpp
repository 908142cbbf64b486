#include <cmath>
#include <cstdint>

#include "generated_context/context.hpp"

namespace caldermoss::generated_context {

// The product mark, a ring crossed by an upright bar, on the dark square of the brand. Drawn
// here rather than decoded so the icon needs no image library at start-up.
platform::Icon default_window_icon() {
  constexpr std::uint32_t size = 32;
  constexpr std::uint8_t bg[3] = {0x17, 0x17, 0x1a};
  constexpr std::uint8_t fg[3] = {0x7f, 0xd1, 0xa8};
  constexpr double centre = 15.5;
  constexpr double outer = 10.0;
  constexpr double inner = 7.0;

  platform::Icon icon;
  icon.width = size;
  icon.height = size;
  icon.rgba.reserve(std::size_t{size} * size * 4);
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const double dx = x - centre;
      const double dy = y - centre;
      const double r = std::sqrt(dx * dx + dy * dy);
      const bool ring = r >= inner && r <= outer;
      const bool bar = std::fabs(dx) <= 1.5 && std::fabs(dy) <= outer;
      const std::uint8_t* c = (ring || bar) ? fg : bg;
      icon.rgba.insert(icon.rgba.end(), {c[0], c[1], c[2], 0xff});
    }
  }
  return icon;
}

}  // namespace caldermoss::generated_context
