#pragma once

// The functions of the tests' own library: each keeps what it was called with.

#include <cstddef>

extern "C" {

struct FixtureCall {
  long ints[6];
  double floats[8];
};

// Both return their arguments weighted by position (1, 2, ...), so a swapped pair shows.
long fixture_ints(long a, long b, long c, long d, long e, long f);
double fixture_floats(double a, double b, double c, double d, double e, double f, double g,
                      double h);
// vsnprintf of the arguments.
int fixture_format(char* out, std::size_t size, const char* format, ...);
const FixtureCall* fixture_last_call();

// Listed for the library, which has no such function.
int fixture_gone();
// Listed for a library that does not exist.
int absent_call();
}
