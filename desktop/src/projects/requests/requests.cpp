#include "projects/requests/requests.hpp"

namespace caldermoss::projects::requests {

std::expected<std::string, std::string> project_segment(std::string_view project_id) {
  auto segment = sidecar::loopback_client::encode_path_segment(project_id);
  if (!segment)
    return std::unexpected(std::string(kInvalidProjectText));
  return std::move(*segment);
}

}  // namespace caldermoss::projects::requests
