/*
 * Stores and checks the credential versions and picked programs of connections in the vault, and
 * provides the lock that serialises work on them. Service methods copy their arguments into a job,
 * run it against the vault and turn its result into a text or a vault error. Credentials travel as
 * an envelope naming its endpoint and revision, and both are compared again on reading, so an
 * entry is used only for the pair it was saved for. A renewal overwrites an envelope only if
 * everything except the token entries is unchanged. The service methods do not take the lock
 * themselves; callers do.
 */
#include "agents/mcp/credentials/credentials.hpp"

#include <nlohmann/json.hpp>

#include "agents/mcp/executable/executable.hpp"
#include "json/record.hpp"
#include "json/secret_text.hpp"
#include "result/try.hpp"
#include "secret_vault/vault.hpp"
#include "vault/handle/jobs.hpp"

namespace caldermoss::mcp_connections::credentials {

namespace {

namespace jobs = secret_vault_handle::jobs;
using secret_vault::SecretInput;
using secret_vault::SecretScope;
using secret_vault::Vault;

// Explicit ranges keep the rule to ASCII whatever the locale; bytes of a multi-byte UTF-8
// character match none of them.
bool name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && std::ranges::all_of(name, name_byte);
}

bool valid_value(std::string_view value) {
  return !value.empty() && value.size() <= kMaxValueBytes &&
         value.find('\0') == std::string_view::npos;
}

// The access token inside an "oauth_tokens" entry, when there is a non-empty one.
bool carries_access_token(const Values& values) {
  const auto tokens = values.find("oauth_tokens");
  if (tokens == values.end())
    return false;
  // The token entry is itself JSON text inside a string value. Extra members and repeated names do
  // not disqualify it; text that does not parse counts as having no token.
  json::ReadOptions options;
  options.unknown_members = json::UnknownMembers::ignore;
  options.duplicate_members = json::DuplicateMembers::last_wins;
  auto parsed = json::parse(tokens->second.reveal(), options);
  if (!parsed)
    return false;
  bool present = false;
  if (parsed->is_object()) {
    const auto access = parsed->find("access_token");
    present = access != parsed->end() && access->is_string() &&
              !access->get_ref<const std::string&>().empty();
  }
  // The parsed tree holds the tokens in plain strings. Only the boolean outlives the wipe, so
  // nothing may read through the iterator after this.
  json::wipe_strings(*parsed);
  return present;
}

// Entries a renewal may change.
bool renewable(std::string_view name) {
  return name == "oauth_tokens" || name == "oauth_expires_at" || name == "oauth_obtained_at";
}

// Compares in one direction: it finds entries of the first set that are missing or different in
// the second, but not entries the second has in addition. Equality outside the renewable names
// therefore takes two calls with the arguments swapped.
bool same_entries_but_renewable(const Values& from, const Values& other) {
  for (const auto& [name, value] : from) {
    if (renewable(name))
      continue;
    const auto there = other.find(name);
    if (there == other.end() || !(there->second == value))
      return false;
  }
  return true;
}

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Submits the job and waits for its answer no longer than the deadline, unlike the execute calls
// elsewhere, which take no deadline.
template <class F>
auto run_job(const SecretVault& vault, F&& job, const async_runtime::Deadline& until) {
  return vault.submit(std::forward<F>(job)).wait(until);
}

namespace record = json::record;

// Read from a description; written by write_envelope straight into a zeroed buffer.
using E = CredentialEnvelope;
// Member names here must match those write_envelope emits, or stored envelopes can no longer be
// read. All three are required.
constexpr auto kEnvelope = record::fields<E>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Text>("endpoint", &E::endpoint),
    record::required<record::Int<std::int64_t>>("credentialRevision", &E::credential_revision),
    record::required<SecretValues>("values", &E::values));

// Runs before each cast of a revision to an unsigned type: -1 would otherwise become
// 18446744073709551615 and name an entry that no valid revision has.
std::expected<void, VaultError> non_negative(std::int64_t revision) {
  if (revision < 0)
    return std::unexpected(VaultError::invalid_input);
  return {};
}

}  // namespace

// The JSON is assembled by hand so that the values never pass through an ordinary JSON tree.
// Endpoint "e", revision 3 and one value give
// {"endpoint":"e","credentialRevision":3,"values":{"k":"v"}}.
secret::SecretBuffer write_envelope(const CredentialEnvelope& envelope) {
  secret::SecretBuffer out;
  out.append("{\"endpoint\":");
  json::append_string(out, envelope.endpoint);
  out.append(",\"credentialRevision\":");
  out.append(std::to_string(envelope.credential_revision));
  out.append(",\"values\":");
  json::append_string_object(out, envelope.values);
  out.append("}");
  return out;
}

std::expected<Values, json::ReadError> SecretValues::read(const json::Value& value,
                                                          std::string_view path) {
  if (!value.is_object())
    return std::unexpected(json::ReadError{json::ReadErrorKind::wrong_type,
                                           "values must be an object", std::string(path)});
  Values values;
  // The first value that is not a string ends the read, and the values copied so far are released
  // with the local map. The error carries the path of the whole object, not the name of the entry.
  for (const auto& [name, text] : value.items()) {
    if (!text.is_string()) {
      return std::unexpected(json::ReadError{json::ReadErrorKind::wrong_type,
                                             "a value must be a string", std::string(path)});
    }
    values.insert_or_assign(name,
                            secret::SecretString::copy_of(text.get_ref<const std::string&>()));
  }
  return values;
}

Values clone(const Values& values) {
  Values out;
  for (const auto& [name, value] : values)
    out.emplace(name, value.clone());
  return out;
}

std::expected<CredentialEnvelope, json::ReadError> read_envelope(std::string_view text) {
  json::ReadOptions options;
  auto parsed = json::parse(text, options);
  // A value name given twice keeps its last value; a repeated top-level member stays refused.
  if (!parsed && parsed.error().kind == json::ReadErrorKind::duplicate_member &&
      parsed.error().path.starts_with("values.")) {
    options.duplicate_members = json::DuplicateMembers::last_wins;
    parsed = json::parse(text, options);
  }
  if (!parsed)
    return std::unexpected(std::move(parsed.error()));
  // The result is kept in a local so that the tree is wiped whether the record was accepted or
  // refused; the envelope has its own copies by then.
  auto read = json::record::read(kEnvelope, *parsed);
  json::wipe_strings(*parsed);
  return read;
}

// Every broken rule gives the same text, so the caller does not learn which entry failed. An empty
// set is refused too.
std::expected<void, std::string> validate_values(const Values& values) {
  if (values.empty() || values.size() > kMaxValues)
    return fail(kInvalidValuesText);
  for (const auto& [name, value] : values) {
    if (!valid_name(name) || !valid_value(value.reveal()))
      return fail(kInvalidValuesText);
  }
  return {};
}

// Both sets need an access token, and their other entries must match both ways. If the stored set
// has a "client_id" that the renewed one lacks, the first comparison fails; if only the renewed
// set has it, the second does.
bool renewal_preserves_grant(const Values& stored, const Values& renewed) {
  if (!carries_access_token(stored) || !carries_access_token(renewed))
    return false;
  // Checking the stored set is enough: neither name is renewable, so the comparison below demands
  // the same entries with equal values in the renewed set.
  if (!stored.contains("oauth_issuer") || !stored.contains("oauth_resource"))
    return false;
  return same_entries_but_renewable(stored, renewed) && same_entries_but_renewable(renewed, stored);
}

// Safe to call more than once: the pointer is cleared at the end, so the destructor after an early
// release, or a moved-from guard, does nothing.
void CredentialLock::Guard::release() {
  if (!lock_)
    return;
  {
    // The mutex covers only the flag and is free again before the notification, so the woken
    // waiter need not block on it.
    std::lock_guard hold(lock_->mutex_);
    lock_->held_ = false;
  }
  // One waiter is enough to wake, since only one can take the lock.
  lock_->released_.notify_one();
  lock_ = nullptr;
}

std::optional<CredentialLock::Guard> CredentialLock::acquire(std::stop_token stop) {
  std::unique_lock hold(mutex_);
  // The wait returns the final value of the condition. A stop request ends the waiting, but a lock
  // that is free at that moment is still taken.
  if (!released_.wait(hold, stop, [this] { return !held_; }))
    return std::nullopt;
  // Set while the mutex is held, so two waiters cannot both see the lock as free. The mutex itself
  // is released on return; ownership lives in the flag and the guard, which is why the lock can be
  // held across requests.
  held_ = true;
  // The guard keeps a plain pointer, so the lock must outlive it.
  return Guard(this);
}

// A snapshot: the answer may be outdated as soon as the mutex is released.
bool CredentialLock::held() const {
  std::lock_guard hold(mutex_);
  return held_;
}

std::shared_ptr<McpConnectionSecrets> McpConnectionSecrets::create(
    SecretVault vault, std::shared_ptr<async_runtime::Runtime> runtime, Timings timings) {
  // The constructor is private, which std::make_shared cannot reach.
  return std::shared_ptr<McpConnectionSecrets>(
      new McpConnectionSecrets(std::move(vault), std::move(runtime), timings));
}

std::expected<Values, std::string> McpConnectionSecrets::read(
    std::string_view connection_id, std::string_view endpoint,
    std::int64_t credential_revision) const {
  auto operation = vault_.begin_native_operation();
  if (!operation)
    return fail(kReadFailedText);
  // The job owns copies of the id and the endpoint, so it does not depend on the caller's string
  // views.
  auto values =
      vault_.execute([id = std::string(connection_id), endpoint = std::string(endpoint),
                      credential_revision](Vault& v) -> std::expected<Values, VaultError> {
        CALDERMOSS_CHECK(non_negative(credential_revision));
        CALDERMOSS_TRY(
            secret, v.get(SecretScope::connection(id),
                          jobs::credential_name(static_cast<std::uint64_t>(credential_revision))));
        if (!secret)
          return std::unexpected(VaultError::secret_missing);
        auto envelope = read_envelope(secret->value.reveal());
        if (!envelope)
          return std::unexpected(VaultError::corrupt_vault);
        // The entry name already contains the revision, but the envelope must agree with it. The
        // endpoint check keeps credentials saved for one address from being handed out for
        // another.
        if (envelope->endpoint != endpoint || envelope->credential_revision != credential_revision)
          return std::unexpected(VaultError::revision_conflict);
        return std::move(envelope->values);
      });
  // The distinct vault errors end here: missing, damaged and mismatched entries all give the
  // caller one text.
  if (!values)
    return fail(kReadFailedText);
  return std::move(*values);
}

std::expected<void, std::string> McpConnectionSecrets::replace_renewed(
    std::string_view connection_id, const CredentialEnvelope& renewed) const {
  // Checked before the vault is touched; this is the one failure whose own text reaches the
  // caller.
  CALDERMOSS_CHECK(validate_values(renewed.values));
  auto operation = vault_.begin_native_operation();
  if (!operation)
    return fail(kRenewalNotSavedText);
  auto replaced =
      vault_.execute([id = std::string(connection_id), endpoint = renewed.endpoint,
                      revision = renewed.credential_revision,
                      values = clone(renewed.values)](Vault& v) -> std::expected<void, VaultError> {
        CALDERMOSS_CHECK(non_negative(revision));
        const auto scope = SecretScope::connection(id);
        const std::string name = jobs::credential_name(static_cast<std::uint64_t>(revision));
        // The scope's revision is taken before the entry is read, and the save below is tied to
        // it. Listing after the read would miss a change made between the two.
        CALDERMOSS_TRY(listed, v.list(scope));
        CALDERMOSS_TRY(secret, v.get(scope, name));
        if (!secret)
          return std::unexpected(VaultError::secret_missing);
        auto stored = read_envelope(secret->value.reveal());
        // The stored text is cleared as soon as it is parsed, on the failure path as well.
        secret->value.clear();
        if (!stored)
          return std::unexpected(VaultError::corrupt_vault);
        if (stored->endpoint != endpoint || stored->credential_revision != revision ||
            !renewal_preserves_grant(stored->values, values))
          return std::unexpected(VaultError::revision_conflict);
        // The lambda is not mutable, so its captured values are const and must be cloned rather
        // than moved.
        secret::SecretBuffer text =
            write_envelope(CredentialEnvelope{endpoint, revision, clone(values)});
        CALDERMOSS_CHECK(v.save_at_revision(
            scope, SecretInput(name, secret::SecretString(std::move(text))), listed.revision));
        return {};
      });
  if (!replaced)
    return fail(kRenewalNotSavedText);
  return {};
}

std::expected<std::string, std::string> McpConnectionSecrets::resolve_executable(
    std::string_view connection_id, std::string_view reference) const {
  // The reference becomes part of an entry name, so its form is checked before any vault work.
  if (!executable::valid_reference(reference))
    return fail(kChooseExecutableText);
  auto operation = vault_.begin_native_operation();
  if (!operation)
    return fail(kChooseExecutableText);
  auto record =
      vault_.execute([id = std::string(connection_id), reference = std::string(reference)](
                         Vault& v) -> std::expected<executable::StoredExecutable, VaultError> {
        CALDERMOSS_TRY(secret,
                       v.get(SecretScope::connection(id), jobs::executable_name(reference)));
        if (!secret)
          return std::unexpected(VaultError::secret_missing);
        auto stored = executable::read_stored(secret->value.reveal());
        // An entry whose record names another reference is treated as damaged, not as a usable
        // program.
        if (!stored || stored->reference != reference)
          return std::unexpected(VaultError::corrupt_vault);
        return std::move(*stored);
      });
  // Ends the vault operation explicitly; otherwise it would last until the method returns, through
  // the whole file check.
  operation->release();
  if (!record)
    return fail(kChooseExecutableText);
  // The file is read on the blocking pool, never where the caller waits for the vault.
  auto verified =
      runtime_->spawn([stored = std::move(*record)] { return executable::verify_stored(stored); })
          .join();
  if (!verified)
    return fail(kVerificationUnfinishedText);
  // The verification's own result passes through unchanged: the path, or its reason for refusing.
  return std::move(*verified);
}

std::expected<CredentialStatus, VaultError> McpConnectionSecrets::status(
    std::string_view connection_id, std::int64_t credential_revision) const {
  CALDERMOSS_CHECK(non_negative(credential_revision));
  CALDERMOSS_TRY(
      found, vault_.execute([id = std::string(connection_id), credential_revision](Vault& v) {
        return jobs::credential_status(v, id, static_cast<std::uint64_t>(credential_revision));
      }));
  return CredentialStatus{credential_revision, found.credentials_configured};
}

std::expected<void, VaultError> McpConnectionSecrets::stage(
    std::string_view connection_id, std::int64_t credential_revision, secret::SecretBuffer envelope,
    const async_runtime::Deadline& until) const {
  CALDERMOSS_CHECK(non_negative(credential_revision));
  // The lambda is mutable so that the envelope can be moved into the job. The buffer is given up
  // by the caller even if staging fails.
  return run_job(
      vault_,
      [id = std::string(connection_id), credential_revision,
       text = std::move(envelope)](Vault& v) mutable {
        return jobs::credential_stage(v, id, secret::SecretString(std::move(text)),
                                      static_cast<std::uint64_t>(credential_revision));
      },
      until);
}

std::expected<void, VaultError> McpConnectionSecrets::discard(
    std::string_view connection_id, std::int64_t credential_revision,
    const async_runtime::Deadline& until) const {
  CALDERMOSS_CHECK(non_negative(credential_revision));
  return run_job(
      vault_,
      [id = std::string(connection_id), credential_revision](Vault& v) {
        return jobs::credential_discard(v, id, static_cast<std::uint64_t>(credential_revision));
      },
      until);
}

std::expected<void, VaultError> McpConnectionSecrets::cleanup_credentials(
    std::string_view connection_id, std::optional<std::int64_t> keep,
    const async_runtime::Deadline& until) const {
  // An empty value keeps nothing, which differs from 0: revision 0 is valid and would keep its own
  // entry.
  std::optional<std::uint64_t> kept;
  if (keep) {
    CALDERMOSS_CHECK(non_negative(*keep));
    kept = static_cast<std::uint64_t>(*keep);
  }
  return run_job(
      vault_,
      [id = std::string(connection_id), kept](Vault& v) {
        return jobs::credential_cleanup(v, id, kept);
      },
      until);
}

// Takes no lock here, although cleanup repair belongs to the work CredentialLock covers; the
// caller must hold it.
std::expected<void, VaultError> McpConnectionSecrets::cleanup_connection_locked(
    std::string_view connection_id) const {
  return vault_.execute(
      [id = std::string(connection_id)](Vault& v) { return jobs::connection_repair(v, id); });
}

std::expected<void, VaultError> McpConnectionSecrets::register_executable(
    std::string_view connection_id, std::string_view reference, secret::SecretString record) const {
  // The entry name is computed while the job is being built, so the reference view is not needed
  // inside it.
  return vault_.execute([id = std::string(connection_id), name = jobs::executable_name(reference),
                         value = std::move(record)](Vault& v) mutable {
    return jobs::executable_registration(v, id, name, std::move(value));
  });
}

}  // namespace caldermoss::mcp_connections::credentials
