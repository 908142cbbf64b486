/*
 * Decides from committed content which paths are sensitive, where symbolic links point, and
 * whether a file's real content is absent. A first pass over the tree picks the paths whose
 * content matters and groups them by object id; a second pass packs those objects into batches and
 * has Git print them. The answer is then walked in the order of the request, and each object's
 * content is judged once for each path that uses it. A fault ends the work at once, though paths
 * already added to `sensitive` stay there.
 */
#include "imports/source/copy/git/blobs/source_copy_git_blobs.hpp"

#include <string_view>
#include <vector>

#include "result/try.hpp"
#include "source_sensitive/source_sensitive.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_copy_git_blobs {
namespace {

using Kind = SourceFault::Kind;
using source_fault::SourceLimit;
using source_sensitive::SensitivityClass;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// One place where an object appears. Identical content can sit at several paths with different
// modes and sensitivity classes, so the verdict belongs to the path and not to the object.
struct Use {
  std::string path;
  std::uint32_t mode;
  SensitivityClass kind;
};

struct Object {
  std::string id;
  std::uint64_t size = 0;
  std::vector<Use> uses;

  // With a 40-character id and size 12 the header takes 49 bytes, so the whole answer takes 49 +
  // 12 + 1 = 62.
  std::string header() const { return id + " blob " + std::to_string(size) + "\n"; }
  // What "cat-file --batch" answers for it: header, content, line feed.
  std::uint64_t expected_output() const { return header().size() + size + 1; }
};

// `expected` must be the sum of expected_output() over the batch, since it is the output size
// handed to the reader.
std::expected<void, SourceFault> inspect_batch(const std::vector<const Object*>& batch,
                                               std::uint64_t expected,
                                               std::set<std::string>& sensitive,
                                               std::map<std::string, std::string>& links,
                                               const CopyGitReader& reader,
                                               const InspectionControl& control) {
  std::string input;
  for (const auto* object : batch) {
    CALDERMOSS_CHECK(control.check());
    input += object->id;
    input += '\n';
  }
  CALDERMOSS_TRY(output, reader.read({"cat-file", "--batch"}, expected, control, input));
  std::string_view rest = output.reveal();
  for (const auto* object : batch) {
    CALDERMOSS_CHECK(control.check());
    const auto header = object->header();
    // The header carries type and size, so an object that is no blob, or whose size differs from
    // the tree listing, fails here too.
    if (!rest.starts_with(header)) {
      if (rest.starts_with(object->id + " missing\n"))
        return fault(Kind::DependencyUnavailable);
      return fault(Kind::SourceChanged);
    }
    rest.remove_prefix(header.size());
    // Content is cut by its length and never by searching for a line feed, because blobs may hold
    // any bytes.
    if (rest.size() < object->size)
      return fault(Kind::SourceChanged);
    const auto content = rest.substr(0, object->size);
    rest.remove_prefix(object->size);
    if (rest.empty() || rest.front() != '\n')
      return fault(Kind::EvidenceIncomplete);
    rest.remove_prefix(1);

    for (const auto& use : object->uses) {
      CALDERMOSS_CHECK(control.check());
      // Classes other than these two are not judged by content here and count as references, so
      // they go on to the checks below.
      const bool reference = use.kind == SensitivityClass::npm_config
                                 ? source_sensitive::npm_is_reference(content)
                             : use.kind == SensitivityClass::environment_template
                                 ? source_sensitive::template_is_reference(content)
                                 : true;
      // A sensitive path skips the pointer and link checks, so it cannot fail the inspection
      // through them.
      if (!reference) {
        sensitive.insert(use.path);
        continue;
      }
      if (source_sensitive::lfs_pointer(content))
        return fault(Kind::LfsUnavailable);
      if (use.mode == source_git_records::kModeLink) {
        if (!text::is_valid_utf8(content))
          return fault(Kind::EvidenceIncomplete);
        if (content.size() > kLinkTargetMax)
          return fault(Kind::UnsafePath);
        links[use.path] = std::string(content);
      }
    }
  }
  if (!rest.empty())
    return fault(Kind::EvidenceIncomplete);
  return {};
}

}  // namespace

std::expected<std::map<std::string, std::string>, SourceFault> inspect(
    const CopyGitReader& reader, const std::map<std::string, TreeFile>& files,
    std::set<std::string>& sensitive, const InspectionControl& control) {
  std::map<std::string, Object> objects;
  for (const auto& [path, file] : files) {
    CALDERMOSS_CHECK(control.check());
    const auto kind = source_sensitive::classify(path);
    const bool content_decides =
        kind == SensitivityClass::environment_template || kind == SensitivityClass::npm_config;
    const bool link = file.mode == source_git_records::kModeLink;
    // A template or settings file behind a link cannot be judged by its content.
    if (content_decides && link)
      sensitive.insert(path);
    // This covers both the links just added and paths the caller had already marked.
    if (sensitive.contains(path))
      continue;
    if (!content_decides && !link && file.size > kSmallFileBytes)
      continue;
    // Past the small-file test above, only templates, settings files and links can be this large.
    if (file.size > kBlobLimit)
      return std::unexpected(
          SourceFault::bound_exceeded(SourceLimit::OutputBytes, kBlobLimit, file.size));
    // One id listed with two sizes contradicts itself, as the id is derived from the content.
    auto [at, fresh] = objects.try_emplace(file.object_id);
    if (fresh) {
      at->second.id = file.object_id;
      at->second.size = file.size;
    } else if (at->second.size != file.size) {
      return fault(Kind::SourceChanged);
    }
    at->second.uses.push_back(Use{path, file.mode, kind});
  }

  std::map<std::string, std::string> links;
  std::vector<const Object*> batch;
  std::uint64_t batch_bytes = 0;
  const auto run = [&](const std::vector<const Object*>& objects_of_batch,
                       std::uint64_t bytes) -> std::expected<void, SourceFault> {
    return inspect_batch(objects_of_batch, bytes, sensitive, links, reader, control);
  };
  for (const auto& [id, object] : objects) {
    const auto w = object.expected_output();
    // With 4,000,000 bytes waiting, an object of 300,000 would pass 4,194,304, so the waiting
    // batch runs first.
    if (!batch.empty() && batch_bytes + w > kBatchBytes) {
      CALDERMOSS_CHECK(run(batch, batch_bytes));
      batch.clear();
      batch_bytes = 0;
    }
    // An object too big for a batch runs alone; the test above has already emptied any waiting
    // batch.
    if (w > kBatchBytes) {
      CALDERMOSS_CHECK(run({&object}, w));
      continue;
    }
    // The pointers stay valid because `objects` is not changed after the first pass.
    batch.push_back(&object);
    batch_bytes += w;
  }
  if (!batch.empty())
    CALDERMOSS_CHECK(run(batch, batch_bytes));
  return links;
}

}  // namespace caldermoss::imports::source_copy_git_blobs
