#pragma once

// The storage routes and the home overview, kept in SQLite and an object directory at the paths
// the application prepared for this launch.

#include <httplib.h>

#include <memory>
#include <string>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

class Storage {
 public:
  Storage(std::string app_data, std::string sqlite_path, std::string object_dir);
  ~Storage();

  // Answers a storage route; false for any other request.
  bool handle(const httplib::Request& req, httplib::Response& res);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace caldermoss::dev_sidecar
