/*
 * Ties the two help commands to the functions that answer them and hands the table out as a span,
 * which stays valid because the table is static.
 */
#include <array>

#include "product/feedback/feedback.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::feedback {
namespace {

using command_binding::bind;
using command_binding::bind_synchronous;

constexpr std::array kBindings{
    bind_synchronous<&get_feedback_context>("get_feedback_context"),
    bind<&open_help_destination>("open_help_destination", {"input", "app"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::feedback
