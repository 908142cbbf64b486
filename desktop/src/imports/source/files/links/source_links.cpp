/*
 * Resolves each symbolic link purely on text, against the set of entry paths and the map of links,
 * without touching the disk. A stack holds the directory reached so far and a queue the components
 * still to walk; a link met on the way is replaced by its own target's components at the front of
 * the queue. What remains on the stack at the end must name an ordinary, portable path that the
 * source contains.
 */
#include "imports/source/files/links/source_links.hpp"

#include <algorithm>
#include <deque>

#include "imports/source/files/manifest/source_manifest.hpp"
#include "result/try.hpp"
#include "source_sensitive/source_sensitive.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_links {
namespace {

using Kind = SourceFault::Kind;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

std::string join(const std::vector<std::string>& stack) {
  std::string out;
  for (const auto& part : stack) {
    if (!out.empty())
      out.push_back('/');
    out += part;
  }
  return out;
}

// Some entry lies below `path`, so it is a directory of the source.
bool has_descendant(const std::set<std::string>& entries, const std::string& path) {
  // The slash keeps a sibling out: for lib the prefix is lib/, so lib2/x does not count. The first
  // entry not below the prefix in sort order is enough to decide, since entries sharing a prefix
  // sort together.
  const std::string prefix = path + "/";
  const auto at = entries.lower_bound(prefix);
  return at != entries.end() && at->starts_with(prefix);
}

std::expected<void, SourceFault> resolve(const std::set<std::string>& entries,
                                         const std::map<std::string, std::string>& links,
                                         const std::string& link, const std::string& target,
                                         const InspectionControl& control) {
  CALDERMOSS_CHECK(control.check());
  if (!entries.contains(link))
    return fault(Kind::EvidenceIncomplete);
  const std::uint64_t depth = std::min(control.limits().max_depth, source_fault::kMaxDepthCeiling);

  // The target is read from the link's own directory: a/b/link with target ../c/x starts at [a,
  // b], drops b, and ends as a/c/x.
  std::vector<std::string> stack;
  const std::size_t slash = link.rfind('/');
  if (slash != std::string::npos) {
    CALDERMOSS_TRY(directory, parts(std::string_view(link).substr(0, slash)));
    for (auto& p : directory) {
      if (!p.empty())
        stack.push_back(std::move(p));
    }
  }
  std::uint64_t hops = 0;
  CALDERMOSS_TRY(first, parts(target));
  std::deque<std::string> queue(first.begin(), first.end());

  while (!queue.empty()) {
    CALDERMOSS_CHECK(control.check());
    std::string part = std::move(queue.front());
    queue.pop_front();
    if (part == "..") {
      if (stack.empty())
        return fault(Kind::UnsafePath);  // leaves the source root
      stack.pop_back();
      continue;
    }
    if (part.empty() || part == ".")
      continue;
    stack.push_back(std::move(part));
    const std::string current = join(stack);
    if (const auto next = links.find(current); next != links.end()) {
      // Hops are counted over the whole walk, which is what ends a cycle: a link to itself puts
      // its own name back each time until the count passes depth.
      if (++hops > depth)
        return fault(Kind::UnsafePath);
      // The link's name gives way to its target, which is relative to the directory holding the
      // link. Its parts go before the components still waiting: with cur -> v1, cur/lib becomes
      // v1/lib.
      stack.pop_back();
      CALDERMOSS_TRY(expanded, parts(next->second));
      queue.insert(queue.begin(), expanded.begin(), expanded.end());
    } else if (!queue.empty()) {
      // A component to go: this must be a directory, not a file and not nothing.
      if (entries.contains(current) || !has_descendant(entries, current))
        return fault(Kind::UnsafePath);
    }
    // The stack may hold depth directories and one final name.
    if (stack.size() > depth + 1)
      return fault(Kind::LimitExceeded);
  }

  const std::string resolved = join(stack);
  if (resolved.empty())
    return fault(Kind::UnsafePath);  // the source root itself
  CALDERMOSS_CHECK(source_manifest::portable_path(resolved));
  if (source_sensitive::classify(resolved) != source_sensitive::SensitivityClass::ordinary)
    return fault(Kind::UnsafePath);
  // The loop checks a component only while others follow it, so a target whose last name does not
  // exist is caught here.
  if (!entries.contains(resolved) && !has_descendant(entries, resolved))
    return fault(Kind::UnsafePath);
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, SourceFault> parts(std::string_view target) {
  if (target.empty() || target.size() > 4096 || target.front() == '/')
    return fault(Kind::UnsafePath);
  if (text::contains_control(target) || target.find_first_of("\\<>:\"|?*") != std::string::npos)
    return fault(Kind::UnsafePath);
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (true) {
    const std::size_t at = target.find('/', begin);
    if (at == std::string_view::npos) {
      out.emplace_back(target.substr(begin));
      return out;
    }
    out.emplace_back(target.substr(begin, at - begin));
    begin = at + 1;
  }
}

std::expected<void, SourceFault> validate(const std::set<std::string>& entry_paths,
                                          const std::map<std::string, std::string>& links,
                                          const InspectionControl& control) {
  // The map is walked in path order, so the same input yields the same first fault.
  for (const auto& [link, target] : links)
    CALDERMOSS_CHECK(resolve(entry_paths, links, link, target, control));
  return {};
}

}  // namespace caldermoss::imports::source_links
