#pragma once

// The one product-operations value of the application, registered during the set-up hook and
// looked up by type. For now it carries the usage transport, whose environment is the
// deployment environment of this build.

#include <string>

#include "framework/app.hpp"
#include "product_operations/configuration/configuration.hpp"

namespace caldermoss::product_operations {

struct ProductOperations {
  CaptureTransport transport;

  // "production", "staging", or empty when the configuration is unusable.
  const std::string& environment() const { return transport.environment; }
};

// Registers ProductOperations from the built-in configuration. Never fails.
void configure(platform::App& app);

}  // namespace caldermoss::product_operations
