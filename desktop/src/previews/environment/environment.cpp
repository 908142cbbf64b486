#include "previews/environment/environment.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "json/record.hpp"
#include "previews/environment/body.hpp"
#include "previews/import_environment/import_environment.hpp"
#include "previews/requests/requests.hpp"
#include "result/try.hpp"
#include "shared/launch_preflight/launch_preflight.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"

namespace caldermoss::previews::environment {

namespace {

namespace lc = sidecar::loopback_client;
namespace record = json::record;
using body::SecretJson;
using json::ReadError;
using requests::Method;
using start_ownership::StartScope;

constexpr std::string_view kPrepareQuery = "?prepareStart=true";

// The configurations as sent: an object of strings.
struct Configurations {
  using type = json::Value;
  static std::expected<json::Value, ReadError> read(const json::Value& v,
                                                    std::string_view path = {}) {
    if (!v.is_object())
      return std::unexpected(
          ReadError{json::ReadErrorKind::wrong_type, "expected an object", std::string(path)});
    for (const auto& [name, value] : v.items()) {
      if (!value.is_string())
        return std::unexpected(ReadError{json::ReadErrorKind::wrong_type, "expected a string",
                                         record::member_path(path, name)});
    }
    return v;
  }
  static void write(const json::Value& v, json::Value& out) { out = v; }
};

// An object {target, configurations}, or the same two as an array.
template <class Target, class TargetKind>
constexpr auto kPrepared = record::fields<PreparedStart<Target>>(
    record::Options{
        .unknown = json::UnknownMembers::ignore, .array_complete = true, .located = true},
    record::required<TargetKind>("target", &PreparedStart<Target>::target),
    record::required<Configurations>("configurations", &PreparedStart<Target>::configurations));

bool is_docker(const ProjectPreviewRecord& p) {
  return p.runtime_kind == "docker";
}

void write_env(SecretJson& out, const auto& env) {
  out.raw("{");
  bool first = true;
  for (const auto& [name, value] : env) {
    out.key(name, first).string(value.reveal());
    first = false;
  }
  out.raw("}");
}

void write_phone_launch(SecretJson& out, PhoneConnection connection,
                        const AccountEnvironment& account) {
  out.raw("{").key("accountEnv", true);
  write_env(out, account);
  out.key("connection").string(named_enum::to_string(connection)).raw("}");
}

std::expected<PreparedStart<ProjectPreviewRecord>, std::string> prepare_preview(
    const Services& s, const std::string& path, const requests::Limit& limit) {
  return requests::request<PreparedStart<ProjectPreviewRecord>>(
      s.supervisor, Method::get, path + std::string(kPrepareQuery), read_prepared_preview, nullptr,
      limit);
}

std::expected<ProjectPreviewRecord, std::string> send_preview_body(const Services& s, Method method,
                                                                   const std::string& path,
                                                                   secret::SecretBuffer body,
                                                                   const requests::Limit& limit) {
  return requests::read_reply<ProjectPreviewRecord>(
      requests::send_secret(s.supervisor, method, path, std::move(body), limit),
      requests::preview_record);
}

// Before the launch a stop ends a request at once; the launch and its withdrawal only end at
// their time limit, so that what was launched is known and can be taken back.
requests::Limit timed_only(const start_ownership::RequestBound& bound) {
  requests::Limit limit;
  limit.deadline = bound.deadline();
  return limit;
}
requests::Limit before_launch(const start_ownership::RequestBound& bound) {
  requests::Limit limit = timed_only(bound);
  limit.stop = bound.cancelled;
  return limit;
}

// A request before the launch that ended because the start was stopped tells the stop.
std::string unless_cancelled(const start_ownership::RequestBound& bound, std::string failure) {
  return bound.cancelled.stop_requested() ? std::string(start_ownership::kCancelledText)
                                          : std::move(failure);
}

}  // namespace

std::expected<PreparedStart<ProjectPreviewRecord>, ReadError> read_prepared_preview(
    const json::Value& v) {
  return record::read(kPrepared<ProjectPreviewRecord, record::Calls<&types::read_preview_record>>,
                      v);
}

std::expected<PreparedStart<pending::ProjectPreviewStackRecord>, ReadError> read_prepared_stack(
    const json::Value& v) {
  return record::read(
      kPrepared<pending::ProjectPreviewStackRecord, record::Calls<&pending::read_stack_record>>, v);
}

std::expected<void, std::string> preview_launch_admission(
    const sidecar::SidecarSupervisor& supervisor, std::string_view project_id,
    const requests::Limit& limit) {
  auto sent = requests::send(supervisor, Method::get,
                             requests::project_path(project_id) + "/preview-launch-admission",
                             nullptr, limit);
  if (!sent)
    return std::unexpected(std::move(sent.error()));
  CALDERMOSS_TRY(checked, lc::ensure_success_response(std::move(*sent)));
  if (!checked.body_complete || !launch_preflight::read_receipt(checked.body))
    return std::unexpected(lc::invalid_response_error());
  return {};
}

std::expected<ProjectEnvironment, std::string> materialize_preview_project_environment(
    const sidecar::SidecarSupervisor& supervisor,
    project_secrets::service::ProjectSecretService& secrets, std::string_view project_id,
    const std::function<requests::Limit()>& limit) {
  CALDERMOSS_TRY(native, import_environment::native_delivery(supervisor, project_id, limit()));
  if (native)
    return ProjectEnvironment{};
  CALDERMOSS_CHECK(preview_launch_admission(supervisor, project_id, limit()));
  CALDERMOSS_TRY(values, secrets.materialize_all_project_secrets(std::string(project_id)));
  ProjectEnvironment env;
  for (auto& [name, value] : values)
    env.emplace(name, std::move(value));
  return env;
}

std::expected<AccountEnvironment, std::string> expo_account_environment(
    const sidecar::SidecarSupervisor& supervisor, provider_keys::ProviderKeyService& keys,
    std::string_view project_id, const requests::Limit& limit) {
  CALDERMOSS_CHECK(preview_launch_admission(supervisor, project_id, limit));
  return provider_keys::expo::preview_environment(keys.expo());
}

std::vector<std::pair<std::string, PhoneConnection>> selected_phone_previews(
    const pending::ProjectPreviewStackRecord& stack, const std::vector<std::string>& requested,
    const std::optional<std::map<std::string, PhoneConnection>>& overrides) {
  std::set<std::string> selected;
  std::vector<std::string> work = requested;
  while (!work.empty()) {
    const std::string id = std::move(work.back());
    work.pop_back();
    const ProjectPreviewRecord* found = nullptr;
    for (const auto& p : stack.previews) {
      if (p.preview_id == id) {
        found = &p;
        break;
      }
    }
    if (!found) {
      for (const auto& p : stack.previews) {
        if (p.slug == id) {
          found = &p;
          break;
        }
      }
    }
    if (!found || !found->preview_id)
      continue;
    if (!selected.insert(*found->preview_id).second)
      continue;
    work.insert(work.end(), found->depends_on.begin(), found->depends_on.end());
  }
  std::vector<std::pair<std::string, PhoneConnection>> out;
  for (const auto& p : stack.previews) {
    if (!p.phone || !p.preview_id)
      continue;
    if (!requested.empty() && !selected.contains(*p.preview_id))
      continue;
    PhoneConnection connection = p.phone->connection;
    if (overrides) {
      if (auto it = overrides->find(*p.preview_id); it != overrides->end())
        connection = it->second;
    }
    out.emplace_back(*p.preview_id, connection);
  }
  return out;
}

secret::SecretBuffer start_body(
    const std::optional<std::string>& preview_id, const json::Value& configurations,
    bool saved_only, bool force_setup, const ProjectEnvironment& project_env,
    const std::optional<std::pair<PhoneConnection, AccountEnvironment>>& phone) {
  SecretJson out;
  out.raw("{").key("configurations", true).value(configurations);
  out.key("forceSetup").raw(force_setup ? "true" : "false");
  if (phone) {
    out.key("phoneLaunch");
    write_phone_launch(out, phone->first, phone->second);
  }
  out.key("previewId").value(preview_id ? json::Value(*preview_id) : json::Value(nullptr));
  out.key("projectEnv");
  write_env(out, project_env);
  out.key("savedOnly").raw(saved_only ? "true" : "false").raw("}");
  return out.take();
}

std::expected<ProjectPreviewRecord, std::string> start_preview(
    const Services& s, std::string project_id, std::optional<std::string> preview_id,
    std::optional<bool> force_setup, std::optional<PhoneConnection> phone_connection,
    bool saved_only) {
  CALDERMOSS_TRY(guard, s.starts.begin(project_id, StartScope::single(preview_id)));
  const auto bound = guard.request_bound();
  const auto before = [&] { return before_launch(bound); };
  const std::string path = requests::preview_path(project_id, preview_id);
  auto prepared_or = prepare_preview(s, path, before());
  if (!prepared_or)
    return std::unexpected(unless_cancelled(bound, std::move(prepared_or.error())));
  auto& prepared = *prepared_or;
  if (prepared.target.external_url)
    return std::unexpected(std::string(kExternalStartText));
  const ProjectPreviewRecord& target = prepared.target;

  auto build = [&]() -> std::expected<secret::SecretBuffer, std::string> {
    ProjectEnvironment project_env;
    if (!is_docker(target) && !target.qa_state) {
      CALDERMOSS_TRY_ASSIGN(project_env, materialize_preview_project_environment(
                                             s.supervisor, s.secrets, project_id, before));
    }
    std::optional<std::pair<PhoneConnection, AccountEnvironment>> phone;
    if (target.phone) {
      CALDERMOSS_TRY(account, expo_account_environment(s.supervisor, s.keys, project_id, before()));
      phone.emplace(phone_connection.value_or(target.phone->connection), std::move(account));
    }
    return start_body(target.preview_id, prepared.configurations, saved_only,
                      force_setup.value_or(false), project_env, phone);
  };
  return start_ownership::run_owned_start<ProjectPreviewRecord>(
      std::move(guard), build,
      [&](secret::SecretBuffer body) {
        return send_preview_body(s, Method::post, path, std::move(body), timed_only(bound));
      },
      [&] {
        return requests::request<ProjectPreviewRecord>(s.supervisor, Method::delete_, path,
                                                       requests::preview_record, nullptr,
                                                       timed_only(bound));
      });
}

std::expected<pending::ProjectPreviewStackRecord, std::string> start_preview_stack(
    const Services& s, std::string project_id,
    std::optional<types::StartProjectPreviewStackInput> input, bool saved_only) {
  using Stack = pending::ProjectPreviewStackRecord;
  CALDERMOSS_TRY(guard, s.starts.begin(project_id, StartScope::project()));
  const auto bound = guard.request_bound();
  const auto before = [&] { return before_launch(bound); };
  const std::string path = requests::stack_path(project_id);
  auto prepared_or = requests::request<PreparedStart<Stack>>(
      s.supervisor, Method::get, path + std::string(kPrepareQuery), read_prepared_stack, nullptr,
      before());
  if (!prepared_or)
    return std::unexpected(unless_cancelled(bound, std::move(prepared_or.error())));
  auto& prepared = *prepared_or;
  const Stack& target = prepared.target;
  const auto& previews = target.previews;
  if (std::ranges::all_of(previews, [](const auto& p) { return p.external_url.has_value(); }))
    return std::move(prepared.target);

  const types::StartProjectPreviewStackInput given =
      input.value_or(types::StartProjectPreviewStackInput{});
  const std::vector<std::string> ids = given.preview_ids.value_or(std::vector<std::string>{});
  auto build = [&]() -> std::expected<secret::SecretBuffer, std::string> {
    ProjectEnvironment project_env;
    const bool takes_values = std::ranges::any_of(previews, [](const ProjectPreviewRecord& p) {
      return !is_docker(p) && !p.qa_state && !p.external_url;
    });
    if (takes_values) {
      CALDERMOSS_TRY_ASSIGN(project_env, materialize_preview_project_environment(
                                             s.supervisor, s.secrets, project_id, before));
    }
    const auto phones = selected_phone_previews(target, ids, given.phone_connections);
    AccountEnvironment account;
    if (!phones.empty()) {
      CALDERMOSS_TRY_ASSIGN(account,
                            expo_account_environment(s.supervisor, s.keys, project_id, before()));
    }
    SecretJson out;
    out.raw("{").key("configurations", true).value(prepared.configurations);
    out.key("forceSetup").raw(given.force_setup.value_or(false) ? "true" : "false");
    out.key("phoneLaunches").raw("{");
    bool first = true;
    for (const auto& [id, connection] : phones) {
      out.key(id, first);
      write_phone_launch(out, connection, account);
      first = false;
    }
    out.raw("}").key("previewIds").value(json::Value(ids));
    out.key("projectEnv");
    write_env(out, project_env);
    out.key("savedOnly").raw(saved_only ? "true" : "false").raw("}");
    return out.take();
  };
  const auto read_stack = [](const json::Value& v) { return pending::read_stack_record(v); };
  return start_ownership::run_owned_start<Stack>(
      std::move(guard), build,
      [&](secret::SecretBuffer body) {
        return requests::read_reply<Stack>(
            requests::send_secret(s.supervisor, Method::post, path + "/start", std::move(body),
                                  timed_only(bound)),
            read_stack);
      },
      [&] {
        return requests::request<Stack>(s.supervisor, Method::delete_, path, read_stack, nullptr,
                                        timed_only(bound));
      });
}

std::expected<ProjectPreviewRecord, std::string> refresh_preview(const Services& s,
                                                                 std::string project_id,
                                                                 std::string preview_id) {
  // Registered only so that stops and the exit see it: a refresh neither waits nor withdraws.
  CALDERMOSS_TRY(guard, s.starts.begin(project_id, StartScope::preview(preview_id)));
  const auto bound = guard.request_bound();
  const auto limited = [&] { return timed_only(bound); };
  const std::string path = requests::preview_path(project_id, preview_id);
  CALDERMOSS_TRY(
      record, requests::request<ProjectPreviewRecord>(
                  s.supervisor, Method::get, path, requests::preview_record, nullptr, limited()));
  if (record.external_url)
    return std::unexpected(std::string(kExternalRefreshText));
  ProjectEnvironment project_env;
  if (!is_docker(record)) {
    CALDERMOSS_TRY_ASSIGN(project_env, materialize_preview_project_environment(
                                           s.supervisor, s.secrets, project_id, limited));
  }
  SecretJson out;
  out.raw("{");
  if (record.phone) {
    CALDERMOSS_TRY(account, expo_account_environment(s.supervisor, s.keys, project_id, limited()));
    out.key("phoneLaunch", true);
    write_phone_launch(out, record.phone->connection, account);
    out.key("projectEnv");
  } else {
    out.key("projectEnv", true);
  }
  write_env(out, project_env);
  out.raw("}");
  return send_preview_body(s, Method::post, path + "/refresh", out.take(), limited());
}

}  // namespace caldermoss::previews::environment
