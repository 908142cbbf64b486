#pragma once

// Replaces the global operator new and delete of the test program that links it, so that a test
// can count the heap blocks freed while it watches that still hold one of its values. Link it
// only into a program of its own: it takes over that program's allocation functions.

#include <initializer_list>
#include <string_view>

namespace caldermoss::freed_blocks {

// Begins counting the freed blocks that hold any of `values` (at most eight, kept by reference:
// they must outlive the watch). The count starts from zero.
void watch(std::initializer_list<std::string_view> values);
// Ends the watch and gives the count.
int stop();

}  // namespace caldermoss::freed_blocks
