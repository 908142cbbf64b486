#pragma once

// Free values as the agent service may send them, each giving a name twice somewhere inside, and
// as they are passed on: the last value of a repeated name counts, in the place where the name
// first stood.

#include <string>
#include <vector>

namespace caldermoss::external_agent_provider::testing {

struct RepeatShape {
  std::string text;
  std::string written;
};

inline const std::vector<RepeatShape> kRepeatShapes = {
    {R"({"x":1,"x":0})", R"({"x":0})"},
    {R"({"a":{"x":1,"x":2}})", R"({"a":{"x":2}})"},
    {R"({"a":{"x":1,"x":2},"a":3})", R"({"a":3})"},
    {R"([{"x":1,"x":2},{"y":[{"z":1,"z":2}]}])", R"([{"x":2},{"y":[{"z":2}]}])"},
    // Names that the records themselves have, here inside a free value.
    {R"({"runId":"q","metadata":"n","runId":"r"})", R"({"runId":"r","metadata":"n"})"},
    {R"({"b":{"c":{"d":1,"d":2}},"b":{"c":{"d":3}},"a":1,"a":2})", R"({"b":{"c":{"d":3}},"a":2})"},
    {R"({"u":1,"u":2,"x":{"y":1,"y":2},"x":0,"w":[{"v":1,"v":2}]})",
     R"({"u":2,"x":0,"w":[{"v":2}]})"},
};

}  // namespace caldermoss::external_agent_provider::testing
