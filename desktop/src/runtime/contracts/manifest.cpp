/*
 * Maps the manifest's JSON to typed records and back by means of constexpr tables, one per record,
 * that pair a JSON member name with a field and its value type. Small tables are nested into
 * larger ones up to kManifest. Reading takes two steps: parse_manifest_document turns text into a
 * generic value, then read_manifest_record runs that value through kManifest. Target and app
 * compatibility can also be read and written alone, using the same tables as the full manifest.
 */
#include "runtime/contracts/manifest.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json/record.hpp"

namespace caldermoss::runtime::contracts {

namespace {

namespace record = json::record;
using record::Text;
using record::Texts;
using record::U64;

// Every member required and no other; objects only.
constexpr record::Options kShape{.array_form = false, .located = true};

// Makes a table usable as the value type of a member in another table. The table is a template
// argument by reference, so it has to be a constexpr object at namespace scope, declared above the
// table that nests it.
template <const auto& Description>
using Of = record::Of<Description>;
// The same for a JSON array whose elements all follow one table.
template <const auto& Description>
using ListOf = record::List<record::Of<Description>>;

// Both bounds are read as plain text; nothing here parses them as versions or checks that minimum
// lies below maximumExclusive.
constexpr auto kAppCompatibility = record::fields<RuntimeAppCompatibility>(
    kShape, record::required<Text>("minimum", &RuntimeAppCompatibility::minimum),
    record::required<Text>("maximumExclusive", &RuntimeAppCompatibility::maximum_exclusive));

// This table and kAppCompatibility are also used for writing, so swapping their lines changes the
// member order of the JSON produced.
constexpr auto kTarget =
    record::fields<RuntimeTarget>(kShape, record::required<Text>("os", &RuntimeTarget::os),
                                  record::required<Text>("arch", &RuntimeTarget::arch));

constexpr auto kVersions = record::fields<RuntimeVersions>(
    kShape, record::required<Text>("pythonVersion", &RuntimeVersions::python_version),
    record::required<Text>("nodeVersion", &RuntimeVersions::node_version));

constexpr auto kBuild = record::fields<RuntimeBuild>(
    kShape, record::required<Text>("id", &RuntimeBuild::id),
    record::required<U64>("sourceDateEpoch", &RuntimeBuild::source_date_epoch));

// The sizes and the hash are only carried over here; comparing them with a real archive is left to
// the code that uses the record.
constexpr auto kArchive = record::fields<RuntimeArchive>(
    kShape, record::required<Text>("fileName", &RuntimeArchive::file_name),
    record::required<Text>("sha256", &RuntimeArchive::sha256),
    record::required<U64>("compressedBytes", &RuntimeArchive::compressed_bytes),
    record::required<U64>("installedBytes", &RuntimeArchive::installed_bytes));

// Serves both sbom and licenses in kManifest, so a member added here becomes required in both.
constexpr auto kDigestReference = record::fields<RuntimeDigestReference>(
    kShape, record::required<Text>("path", &RuntimeDigestReference::path),
    record::required<Text>("sha256", &RuntimeDigestReference::sha256));

constexpr auto kEntrypoint =
    record::fields<RuntimeEntrypoint>(kShape, record::required<Text>("id", &RuntimeEntrypoint::id),
                                      record::required<Text>("kind", &RuntimeEntrypoint::kind),
                                      record::required<Text>("path", &RuntimeEntrypoint::path));

// A link entry must carry sha256, bytes and executable just like a regular file, since only target
// is optional. That target fits the kind is not checked by this table.
constexpr auto kFile = record::fields<RuntimeFile>(
    kShape, record::required<Text>("kind", &RuntimeFile::kind),
    record::required<Text>("path", &RuntimeFile::path),
    record::required<Text>("sha256", &RuntimeFile::sha256),
    record::required<U64>("bytes", &RuntimeFile::bytes),
    record::required<record::Bool>("executable", &RuntimeFile::executable),
    record::optional<Text>("target", &RuntimeFile::target));

using Check = RuntimeFunctionalCheck;
// entrypointId is read as text and not looked up among the component's entrypoints.
constexpr auto kFunctionalCheck = record::fields<Check>(
    kShape, record::required<Text>("id", &Check::id), record::required<Text>("kind", &Check::kind),
    record::required<Text>("entrypointId", &Check::entrypoint_id),
    record::required<Text>("workingDirectory", &Check::working_directory),
    record::required<Texts>("args", &Check::args),
    record::required<Text>("expectedOutput", &Check::expected_output));

using Component = RuntimeComponent;
// The string is the name in the document and the pointer is the field it fills, so a C++ field can
// be renamed freely while changing the string changes the format. Empty lists can stand for
// nothing to declare, but the member itself must be there.
constexpr auto kComponent = record::fields<Component>(
    kShape, record::required<Text>("id", &Component::id),
    record::required<Text>("displayName", &Component::display_name),
    record::required<Text>("root", &Component::root),
    record::required<Texts>("requiresComponents", &Component::requires_components),
    record::required<ListOf<kEntrypoint>>("entrypoints", &Component::entrypoints),
    record::required<ListOf<kFile>>("files", &Component::files),
    record::required<Texts>("licenseIds", &Component::license_ids),
    record::required<ListOf<kFunctionalCheck>>("functionalChecks", &Component::functional_checks));

using Environment = RuntimeEnvironment;
constexpr auto kEnvironment = record::fields<Environment>(
    kShape, record::required<Texts>("pathEntries", &Environment::path_entries),
    record::required<Texts>("libraryPaths", &Environment::library_paths),
    record::required<Text>("fontConfigPath", &Environment::font_config_path),
    record::required<Texts>("cacheRoots", &Environment::cache_roots));

// The value stays in its text form here; it is neither decoded nor verified while the record is
// read.
constexpr auto kSignature = record::fields<RuntimeManifestSignature>(
    kShape, record::required<Text>("algorithm", &RuntimeManifestSignature::algorithm),
    record::required<Text>("keyId", &RuntimeManifestSignature::key_id),
    record::required<Text>("value", &RuntimeManifestSignature::value));

using M = RuntimeBundleManifest;
// A new manifest member needs a field in RuntimeBundleManifest and a line here. Because the
// members are required, documents written without it then stop being readable.
constexpr auto kManifest = record::fields<M>(
    kShape, record::required<Text>("kind", &M::kind),
    record::required<record::Int<std::uint32_t>>("schemaVersion", &M::schema_version),
    record::required<Text>("bundleVersion", &M::bundle_version),
    record::required<Of<kAppCompatibility>>("appCompatibility", &M::app_compatibility),
    record::required<Of<kTarget>>("target", &M::target),
    record::required<Of<kVersions>>("runtime", &M::runtime),
    record::required<Of<kBuild>>("build", &M::build),
    record::required<Of<kArchive>>("archive", &M::archive),
    record::required<Of<kDigestReference>>("sbom", &M::sbom),
    record::required<Of<kDigestReference>>("licenses", &M::licenses),
    record::required<ListOf<kComponent>>("components", &M::components),
    record::required<Of<kEnvironment>>("environment", &M::environment),
    record::required<Of<kSignature>>("signature", &M::signature));

}  // namespace

// With integers only, a size such as 1.5 is an error and is never rounded into a byte count.
json::ReadOptions manifest_parse_options() {
  return json::ReadOptions{
      .max_bytes = kMaxManifestBytes,
      .unknown_members = json::UnknownMembers::reject,
      .duplicate_members = json::DuplicateMembers::last_wins,
      .numbers = json::Numbers::integers_only,
  };
}

std::expected<json::Value, json::ReadError> parse_manifest_document(std::string_view text) {
  return json::parse(text, manifest_parse_options());
}

// Expects a value already parsed under manifest_parse_options, since the size limit and the
// handling of repeated members apply only while parsing.
std::expected<RuntimeBundleManifest, json::ReadError> read_manifest_record(
    const json::Value& document) {
  return record::read(kManifest, document);
}

json::Value to_json(const RuntimeTarget& value) {
  return record::write(kTarget, value);
}

json::Value to_json(const RuntimeAppCompatibility& value) {
  return record::write(kAppCompatibility, value);
}

// The path goes to the reader together with the value, for a target that sits inside another
// document; it is empty by default.
std::expected<RuntimeTarget, json::ReadError> read_target(const json::Value& value,
                                                          std::string_view path) {
  return Of<kTarget>::read(value, path);
}

std::expected<RuntimeAppCompatibility, json::ReadError> read_app_compatibility(
    const json::Value& value, std::string_view path) {
  return Of<kAppCompatibility>::read(value, path);
}

}  // namespace caldermoss::runtime::contracts
