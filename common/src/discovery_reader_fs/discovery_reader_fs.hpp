#pragma once

// Reads one small file below a held directory: a regular file only, never through a link, under
// the caller's size limit and stop signals, and proven unchanged from the first look to the last
// byte.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "file_access/directory.hpp"
#include "file_access/identity.hpp"
#include "source_fault/inspection.hpp"
#include "source_fault/source_fault.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::discovery_reader_fs {

using file_access::FileIdentity;
using file_access::SourceDirectory;
using source_fault::InspectionControl;
using source_fault::SourceFault;

// What the directory reported for the entry when it was opened; its size is the size the content
// must have.
struct EntryFacts {
  FileIdentity identity;
};

struct OpenFile {
  unique_fd::UniqueFd file;
  EntryFacts facts;
};

// Receives the content in chunks; false refuses the bytes.
using Writer = std::function<bool(std::string_view chunk)>;

std::expected<OpenFile, SourceFault> single_file(const SourceDirectory& directory,
                                                 std::string_view name);

std::expected<std::string, SourceFault> read_small(const SourceDirectory& directory,
                                                   std::string_view name, std::uint64_t limit,
                                                   const InspectionControl& control);

// On failure the writer may already hold part of the file; the caller discards it.
std::expected<EntryFacts, SourceFault> stream_file(const SourceDirectory& directory,
                                                   std::string_view name, std::uint64_t limit,
                                                   const InspectionControl& control,
                                                   const Writer& writer);

}  // namespace caldermoss::discovery_reader_fs
