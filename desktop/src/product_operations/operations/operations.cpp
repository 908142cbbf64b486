#include "product_operations/operations/operations.hpp"

#include <memory>

namespace caldermoss::product_operations {

void configure(platform::App& app) {
  app.manage(std::make_shared<ProductOperations>(ProductOperations{CaptureTransport::installed()}));
}

}  // namespace caldermoss::product_operations
