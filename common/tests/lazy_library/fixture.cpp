/*
 * Keeps the arguments of the latest integer or floating-point call in one shared record, which
 * fixture_last_call hands out by address; formatting leaves it untouched.
 */
#include "fixture.hpp"

#include <cstdarg>
#include <cstdio>

namespace {
FixtureCall last{};
}

extern "C" {

long fixture_ints(long a, long b, long c, long d, long e, long f) {
  // Replaces the whole record, so the floats go back to zero.
  last = FixtureCall{{a, b, c, d, e, f}, {}};
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f;
}

double fixture_floats(double a, double b, double c, double d, double e, double f, double g,
                      double h) {
  last = FixtureCall{{}, {a, b, c, d, e, f, g, h}};
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}

int fixture_format(char* out, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(out, size, format, args);
  va_end(args);
  return n;
}

const FixtureCall* fixture_last_call() {
  return &last;
}
}
