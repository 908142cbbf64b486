/*
 * Gives the guard tests one complete binding and one small runtime with fixed values, so a test
 * alters only the field it is about. The binding passes `valid()` as built, and a fresh copy
 * equals an earlier one made with the same arguments.
 */
#pragma once

#include <string>

#include "imports/source/guard/guard_records.hpp"

namespace guard_fixture {

inline caldermoss::imports::source_guard::GuardBinding binding(
    const std::string& marker = "6f1c2d3e-4b5a-4c6d-8e7f-000000000001",
    const std::string& job = "0b1c2d3e-4b5a-4c6d-9e7f-000000000002") {
  caldermoss::imports::source_guard::GuardBinding b;
  b.jobRef = job;
  b.importRef = "1b1c2d3e-4b5a-4c6d-8e7f-000000000003";
  b.sourceRevision = 1;
  b.attemptId = "2b1c2d3e-4b5a-4c6d-8e7f-000000000004";
  b.effectOperationId = "3b1c2d3e-4b5a-4c6d-8e7f-000000000005";
  b.effectRevision = 2;
  b.nativeGeneration = "4b1c2d3e-4b5a-4c6d-8e7f-000000000006";
  b.sidecarGeneration = "5b1c2d3e-4b5a-4c6d-8e7f-000000000007";
  b.fence = 3;
  // Exactly 64 lower-case characters: the validity cases refuse 63, and refuse upper case.
  b.processGrant.nonce = std::string(64, 'a');
  b.processGrant.markerRef = marker;
  return b;
}

// Dereferences the result of `read` directly, so this text must stay one the reader accepts.
inline caldermoss::imports::source_guard::NativeImportRuntime runtime() {
  return *caldermoss::imports::source_guard::NativeImportRuntime::read(
      R"({"root":"/r","git":"g","gh":"h","gitExec":"e","helpers":[],"ca":null,)"
      R"("libraries":[],"libraryPaths":[],"binaries":[],"binaryPaths":[]})");
}

inline constexpr const char* kBootA = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* kBootB = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

}  // namespace guard_fixture
