/*
 * Takes project imports through their environment steps: an authority is issued, an inspection is
 * reported and reviewed into a request for values, a save intent is recorded, and an
 * acknowledgement settles the request or leaves it open. `dispatch` picks the step by path, and
 * the helpers change the `Environment` filed under the import's reference. They find it by that
 * reference, by its current authority reference or by its request reference. One mutex guards the
 * map; some helpers take it and others expect it held, so check which before calling one. If a
 * state file is named, `handle` writes the whole map to it after each request it answers.
 */
#include "environment_routes.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "digest/digest.hpp"
#include "random/random.hpp"

namespace caldermoss::dev_sidecar {
namespace {

constexpr const char* kDefaultProject = "d0000000-0000-4000-8000-000000000001";
// Fixed, so authorities read back from the state file carry the same value as new ones.
constexpr const char* kSidecarGeneration = "d0000000-0000-4000-8000-000000000002";

std::string fresh_ref() {
  return random::uuid_v4().value_or("00000000-0000-4000-8000-000000000000");
}

// Wraps a successful result. Most failures go through `set_error` instead; a request that is no
// longer open is answered in this shape with `ok` false.
ordered_json ok(ordered_json result) {
  return ordered_json{{"ok", true}, {"result", std::move(result)}};
}

// What is kept for one import. The JSON members start as null, and is_object() is the test for
// whether a step has happened. `state` goes from "needs_review" to "needs_values" after a review,
// to "saving" once an intent is recorded, then to "configured" or back to "needs_values".
struct Environment {
  // Its `authorityRef` is replaced by a new inspection, a request and a reconcile. From then on
  // the earlier reference finds nothing.
  ordered_json authority;
  ordered_json inspection;  // null until one is reported
  // The save step: the review of the reported inspection, the request for its values, the save
  // intent recorded and the receipt acknowledged.
  ordered_json configuration;
  // Its status is "pending" until a committed save makes it "saved", after which no new authority
  // is given for it.
  ordered_json request;
  // Set while a save awaits its acknowledgement and null otherwise. A reconcile can put the
  // settled intent back here.
  ordered_json save_intent;
  ordered_json receipt;
  std::string state = "needs_review";
  // The revision reported by the last committed save. The next authority and request for this
  // import expect it.
  std::uint64_t vault_revision = 0;
  // The last save intent acknowledged, which a reconcile or a resume reports again.
  ordered_json settled_intent;
};

class EnvironmentRoutes final : public RouteFamily {
 public:
  explicit EnvironmentRoutes(std::string project_id)
      : project_id_(project_id.empty() ? kDefaultProject : std::move(project_id)) {
    if (const char* path = std::getenv("DEV_SIDECAR_ENVIRONMENT_STATE"))
      state_path_ = path;
    // Runs before the object can receive requests, so it needs no lock.
    load();
  }

  bool handle(const httplib::Request& req, httplib::Response& res) override {
    if (!dispatch(req, res))
      return false;
    // `dispatch` has released the mutex by now; holding it across both calls would deadlock, as
    // its helpers lock for themselves. If another request gets in between, its changes are simply
    // part of what is written here.
    std::lock_guard lock(mutex_);
    persist();
    return true;
  }

 private:
  // With DEV_SIDECAR_ENVIRONMENT_STATE naming a file, the environment steps outlive a launch, as
  // the agent service's own records do: read at start, written again after every request.
  void load() {
    if (state_path_.empty())
      return;
    std::ifstream in(state_path_, std::ios::binary);
    // A missing or malformed file gives a discarded value rather than an exception, and the map
    // starts empty.
    const ordered_json saved = ordered_json::parse(in, nullptr, false);
    if (!saved.is_object())
      return;
    for (const auto& [import_ref, e] : saved.items()) {
      // A member absent from a saved entry falls back to the value a new import would have. The
      // names read here must match those written by `persist`, or that part of the state is lost
      // at the next launch.
      Environment& environment = environments_[import_ref];
      environment.authority = e.value("authority", ordered_json());
      environment.inspection = e.value("inspection", ordered_json());
      environment.configuration = e.value("configuration", ordered_json());
      environment.request = e.value("request", ordered_json());
      environment.save_intent = e.value("saveIntent", ordered_json());
      environment.receipt = e.value("receipt", ordered_json());
      environment.state = e.value("state", std::string("needs_review"));
      environment.vault_revision = e.value("vaultRevision", std::uint64_t{0});
      environment.settled_intent = e.value("settledIntent", ordered_json());
    }
  }
  // Caller holds the mutex.
  void persist() const {
    if (state_path_.empty())
      return;
    ordered_json saved = ordered_json::object();
    for (const auto& [import_ref, e] : environments_) {
      saved[import_ref] = ordered_json{{"authority", e.authority},
                                       {"inspection", e.inspection},
                                       {"configuration", e.configuration},
                                       {"request", e.request},
                                       {"saveIntent", e.save_intent},
                                       {"receipt", e.receipt},
                                       {"state", e.state},
                                       {"vaultRevision", e.vault_revision},
                                       {"settledIntent", e.settled_intent}};
    }
    // The new text goes to a file alongside and is then renamed over the old one, so a process
    // that ends in the middle of writing leaves the earlier state in place.
    const std::string partial = state_path_ + ".partial";
    {
      // The inner block closes the stream, and so flushes it, before the rename.
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out << saved.dump();
    }
    std::rename(partial.c_str(), state_path_.c_str());
  }

  bool dispatch(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST")
      return false;
    // A malformed body arrives as a discarded value, so the steps test is_object() before calling
    // value(), which throws on anything but an object.
    const ordered_json body = ordered_json::parse(req.body, nullptr, false);
    if (req.path == "/project-imports/environment-native-authority") {
      authority(body, res);
      return true;
    }
    if (req.path == "/project-imports/environment") {
      const std::string import_ref = body.is_object() ? body.value("importRef", "") : "";
      std::lock_guard lock(mutex_);
      auto it = environments_.find(import_ref);
      if (it == environments_.end()) {
        set_error(res, 404, "not_found", "The import was not found.");
        return true;
      }
      set_json(res, 200, ok(view(it->second)));
      return true;
    }
    if (req.path == "/project-imports/environment-inspection") {
      std::lock_guard lock(mutex_);
      const std::string ref = body.is_object() ? body.value("authorityRef", "") : "";
      // The map is keyed by import, so an authority reference has to be searched for. Only the
      // current one matches; a reference replaced by a later step ends in the 404 below.
      for (auto& [import_ref, environment] : environments_) {
        if (environment.authority["authorityRef"] == ref && body.contains("inspection")) {
          // Stored before the review, which reads it from the environment.
          environment.inspection = body["inspection"];
          review(environment);
          set_json(res, 200, ok(view(environment)));
          return true;
        }
      }
      set_error(res, 404, "not_found", "The import was not found.");
      return true;
    }
    // Saving reviewed values.
    if (req.path == "/project-imports/environment-save-intent") {
      save_intent(body, res);
      return true;
    }
    if (req.path == "/project-imports/environment-native-ack") {
      acknowledge(body, res);
      return true;
    }
    if (req.path == "/project-imports/environment-reconcile") {
      reconcile(body, res);
      return true;
    }
    if (req.path == "/project-imports/environment-resume") {
      // Reports the import found by its authority reference and changes nothing. The "resume" kind
      // of an authority request is a different step, which goes by `importRef` and can return a
      // save intent.
      std::lock_guard lock(mutex_);
      Environment* environment =
          body.is_object() ? by_authority(body.value("authorityRef", "")) : nullptr;
      if (environment == nullptr) {
        set_error(res, 404, "not_found", "The import was not found.");
        return true;
      }
      set_json(res, 200, ok(view(*environment)));
      return true;
    }
    return false;
  }

 private:
  void authority(const ordered_json& body, httplib::Response& res) {
    if (!body.is_object() || !body.contains("nativeGeneration")) {
      set_error(res, 400, "invalid_input", "The authority request could not be read.");
      return;
    }
    // Held for all the kinds below; `request_authority` and `current_authority` depend on it and
    // must not lock again.
    std::lock_guard lock(mutex_);
    const std::string kind = body.value("kind", "");
    if (kind == "resolve") {
      for (auto& [import_ref, environment] : environments_) {
        if (environment.authority["authorityRef"] == body.value("authorityRef", "")) {
          set_json(res, 200, ok(context(environment)));
          return;
        }
      }
      set_error(res, 404, "not_found", "The import was not found.");
      return;
    }
    if (kind == "request") {
      request_authority(body, res);
      return;
    }
    if (kind == "view" || kind == "resume") {
      current_authority(kind, body, res);
      return;
    }
    // Any other kind, or none, comes here and starts an inspection. This is the one request step
    // that can add an import.
    const ordered_json input = body.value("input", ordered_json::object());
    if (!input.is_object() || !input.contains("importRef")) {
      set_error(res, 400, "invalid_input", "The authority request could not be read.");
      return;
    }
    const std::string import_ref = input["importRef"].get<std::string>();
    // Creates the import on first use and returns the existing one after that, which is how its
    // vault revision carries over.
    Environment& environment = environments_[import_ref];
    // A new inspection starts the save step over; the project's vault revision stays.
    environment.configuration = nullptr;
    // With the request gone, its reference no longer matches in `request_authority`, so values
    // cannot be supplied for the earlier review.
    environment.request = nullptr;
    environment.save_intent = nullptr;
    environment.receipt = nullptr;
    environment.state = "needs_review";
    // The configuration and request references stay null, and the environment revision 0, until a
    // review or a request fills them in. The baseline and proposal are the same for each import.
    environment.authority = ordered_json{
        {"authorityRef", fresh_ref()},
        {"importRef", import_ref},
        {"projectId", project_id_},
        {"importRevision", input.value("expectedRevision", 1)},
        {"sourceRevision", input.value("sourceRevision", 1)},
        {"baselineSha", std::string(40, 'a')},
        {"proposal",
         {{"ref", "d0000000-0000-4000-8000-000000000003"},
          {"revision", 1},
          {"digest", std::string(64, 'a')}}},
        {"configurationRef", nullptr},
        {"environmentRevision", 0},
        {"requestRef", nullptr},
        {"requestRevision", nullptr},
        {"expectedVaultRevision", environment.vault_revision},
        {"sidecarGeneration", kSidecarGeneration},
        {"nativeGeneration", body["nativeGeneration"]},
    };
    set_json(res, 200, ok(context(environment)));
  }

  // The save intent is left null here; callers that have one to report put it into their copy of
  // the reply. Only a reconcile fills `unissuedOperationId`.
  static ordered_json context(const Environment& environment) {
    return ordered_json{{"authority", environment.authority},
                        {"saveIntent", nullptr},
                        {"replayView", nullptr},
                        {"unissuedOperationId", nullptr}};
  }

  static ordered_json view(const Environment& environment) {
    // Reading through a const reference cannot add a missing member, and the JSON library requires
    // it to exist. This therefore relies on `authority` having built the whole object.
    const ordered_json& a = environment.authority;
    return ordered_json{
        {"importRef", a["importRef"]},
        {"revision", a["importRevision"]},
        {"sourceRevision", a["sourceRevision"]},
        {"baselineSha", a["baselineSha"]},
        {"proposal", a["proposal"]},
        {"environmentRevision", a["environmentRevision"]},
        {"workflowUpdate", nullptr},
        {"state", environment.state},
        {"leads", ordered_json::array()},
        {"environmentFileCandidates", nullptr},
        {"inspection", environment.inspection},
        {"configuration", environment.configuration},
        {"request", environment.request},
        {"receipt", environment.receipt},
        {"pendingSaveOperationId", nullptr},
        {"blocker", nullptr},
        {"canReview", true},
        {"canRequest", false},
        {"canResume", false},
        {"canReconcile", false},
    };
  }

  // Saving reviewed values. The stand-in reviews a reported inspection at once: every found key
  // that can be saved becomes a requirement taken from its file, and all of them are asked for.
  void review(Environment& environment) {
    // Refers to the stored authority rather than a copy, so the changes made to it further down
    // are seen through `a`.
    const ordered_json& a = environment.authority;
    const ordered_json& inspection = environment.inspection;
    ordered_json requirements = ordered_json::array();
    ordered_json ids = ordered_json::array();
    ordered_json keys = ordered_json::array();
    std::set<std::string> seen;
    for (const auto& key : inspection.value("keys", ordered_json::array())) {
      const std::string name = key.value("key", "");
      const std::string classification = key.value("classification", "");
      // A key not found, or of another classification, is left out of both the configuration and
      // the request.
      if (key.value("state", "") != "found" ||
          (classification != "credential" && classification != "ordinary" &&
           classification != "public"))
        continue;
      // Names that differ only in case count as one: after "API_KEY", a later "Api_Key" is
      // dropped, and the first one's spelling and file are kept.
      std::string folded = name;
      for (auto& c : folded)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!seen.insert(folded).second)
        continue;
      // The same reference goes into the requirement and into the request's ids, and `save_intent`
      // uses it to join the two again.
      const std::string requirement_ref = fresh_ref();
      requirements.push_back(ordered_json{
          {"requirementRef", requirement_ref},
          {"key", name},
          {"classification", classification},
          {"optional", false},
          {"requiredFor", ordered_json::array({"app"})},
          {"origins", ordered_json::array({ordered_json{
                          {"kind", "file"}, {"fileRef", key["fileRef"]}, {"line", key["line"]}}})},
          // Only values that are not credentials may be left blank.
          {"allowBlank", classification != "credential"},
          {"selectedFileRef", key["fileRef"]},
          {"state", "found"},
          {"blocker", nullptr},
      });
      // Added together with the name, so that ids and keys stay parallel: entry i of each belongs
      // to the same requirement.
      ids.push_back(requirement_ref);
      keys.push_back(name);
    }
    // Must come before the two objects below are built, since both read the new `configurationRef`
    // through `a`.
    environment.authority["environmentRevision"] = 1;
    environment.authority["configurationRef"] = fresh_ref();
    environment.configuration = ordered_json{
        {"importRef", a["importRef"]},
        {"sourceRevision", a["sourceRevision"]},
        {"baselineSha", a["baselineSha"]},
        {"proposal", a["proposal"]},
        {"configurationRef", a["configurationRef"]},
        {"environmentRevision", 1},
        {"snapshotProofRef", inspection["snapshotProofRef"]},
        {"selectionDigest", inspection["selectionDigest"]},
        {"files", inspection["files"]},
        {"requirements", std::move(requirements)},
        {"reviewedAt", now_iso()},
    };
    // Shares its configuration reference and proofs with the configuration above. The expected
    // vault revision is fixed now, at review time, and `request_authority` later copies it from
    // here.
    environment.request = ordered_json{
        {"importRef", a["importRef"]},
        {"sourceRevision", a["sourceRevision"]},
        {"baselineSha", a["baselineSha"]},
        {"proposal", a["proposal"]},
        {"configurationRef", a["configurationRef"]},
        {"environmentRevision", 1},
        {"requestRef", fresh_ref()},
        {"revision", 1},
        {"snapshotProofRef", inspection["snapshotProofRef"]},
        {"selectionDigest", inspection["selectionDigest"]},
        {"expectedVaultRevision", environment.vault_revision},
        {"requirementIds", std::move(ids)},
        {"keys", std::move(keys)},
        {"status", "pending"},
        {"resumeStatus", "pending"},
    };
    // A repeated inspection also drops a pending save and an earlier receipt. The state becomes
    // "needs_values" even when no key was kept.
    environment.receipt = nullptr;
    environment.save_intent = nullptr;
    environment.state = "needs_values";
  }

  // Caller holds the mutex.
  Environment* by_authority(const std::string& authority_ref) {
    // The returned pointer is into the map, whose entries do not move when others are added, and
    // nothing here erases them. Use it only while the lock is held.
    for (auto& [import_ref, environment] : environments_) {
      if (environment.authority.value("authorityRef", "") == authority_ref)
        return &environment;
    }
    return nullptr;
  }

  // Caller holds the mutex.
  void request_authority(const ordered_json& body, httplib::Response& res) {
    const std::string request_ref = body.value("requestRef", "");
    for (auto& [import_ref, environment] : environments_) {
      const ordered_json& request = environment.request;
      if (!request.is_object() || request.value("requestRef", "") != request_ref)
        continue;
      // A settled request is refused with a 200 and `ok` false, and the stored authority stays as
      // it was.
      if (request.value("status", "") != "pending") {
        set_json(res, 200,
                 ordered_json{{"ok", false},
                              {"error",
                               {{"code", "source_changed"},
                                {"message", "The request for values is no longer open."},
                                {"nextAction", "review_environment"}}}});
        return;
      }
      ordered_json& a = environment.authority;
      // The save intent and acknowledgement that follow must carry this new reference, as both
      // look the import up by it.
      a["authorityRef"] = fresh_ref();
      a["requestRef"] = request_ref;
      a["requestRevision"] = request["revision"];
      a["expectedVaultRevision"] = request["expectedVaultRevision"];
      a["nativeGeneration"] = body["nativeGeneration"];
      set_json(res, 200, ok(context(environment)));
      return;
    }
    set_error(res, 404, "not_found", "The request was not found.");
  }

  // The save intent as the agent service records it: the native side's submission bound to the
  // request's requirements, the typed keys taking no file.
  void save_intent(const ordered_json& body, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Environment* environment =
        body.is_object() ? by_authority(body.value("authorityRef", "")) : nullptr;
    // The null test has to come first, since the next condition follows the pointer.
    if (environment == nullptr || !environment->request.is_object() || !body.contains("input") ||
        !body["input"].is_object()) {
      set_error(res, 404, "not_found", "The request was not found.");
      return;
    }
    const ordered_json& input = body["input"];
    const ordered_json manual = body.value("manualKeys", ordered_json::array());
    // Compares names exactly, case included, unlike the folding done in the review.
    const auto typed = [&](const std::string& key) {
      return std::ranges::any_of(manual, [&](const auto& k) { return k == key; });
    };
    ordered_json keys = ordered_json::array();
    // Follows the order of the request. With ids r1 for "A" and r2 for "B" and manual keys ["B"],
    // the entry for r1 keeps its selected file and the one for r2 has null.
    for (const auto& id : environment->request["requirementIds"]) {
      for (const auto& r : environment->configuration["requirements"]) {
        if (r["requirementRef"] != id)
          continue;
        const std::string key = r["key"].get<std::string>();
        keys.push_back(ordered_json{
            {"requirementRef", id},
            {"key", key},
            {"classification", r["classification"]},
            {"allowBlank", r["allowBlank"]},
            {"selectedFileRef", typed(key) ? ordered_json(nullptr) : r["selectedFileRef"]},
        });
      }
    }
    // The authority is copied as it stands, so later changes to it do not reach the recorded
    // intent. The digest covers the compact dump of the input: spacing in the request does not
    // affect it, but member order does, because ordered_json keeps it. The files come from the
    // reviewed configuration, not from the body.
    environment->save_intent = ordered_json{
        {"authority", environment->authority},
        {"operationId", input.value("operationId", "")},
        {"inputDigest", digest::sha256_hex(input.dump()).value_or(std::string(64, '0'))},
        {"snapshotProofRef", body.value("snapshotProofRef", "")},
        {"selectionDigest", body.value("selectionDigest", "")},
        {"nativeSubmissionRef", body.value("nativeSubmissionRef", "")},
        {"files", environment->configuration["files"]},
        {"keys", std::move(keys)},
        {"replaceKeys", input.value("replaceKeys", ordered_json::array())},
        {"reuseKeys", input.value("reuseKeys", ordered_json::array())},
        {"deferRequirementIds", input.value("deferRequirementIds", ordered_json::array())},
    };
    environment->state = "saving";
    ordered_json reply = context(*environment);
    // `context` leaves this null, so the new intent is added to the reply by hand.
    reply["saveIntent"] = environment->save_intent;
    set_json(res, 200, ok(std::move(reply)));
  }

  // The outcome of a save: a committed receipt settles the request.
  void acknowledge(const ordered_json& body, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Environment* environment =
        body.is_object() ? by_authority(body.value("authorityRef", "")) : nullptr;
    const ordered_json result =
        body.is_object() ? body.value("result", ordered_json()) : ordered_json();
    if (environment == nullptr || !result.is_object() || !environment->request.is_object()) {
      set_error(res, 404, "not_found", "The save was not found.");
      return;
    }
    if (result.value("outcome", "") == "committed" && result.contains("receipt")) {
      const ordered_json& r = result["receipt"];
      const ordered_json& intent = r["intent"];
      const ordered_json& request = environment->request;
      // Joins three sources: the import, configuration and request details come from the stored
      // request, the operation and its proofs from the intent inside the receipt, and the
      // revisions and key lists from the receipt itself.
      environment->receipt = ordered_json{
          {"importRef", request["importRef"]},
          {"sourceRevision", request["sourceRevision"]},
          {"baselineSha", request["baselineSha"]},
          {"proposal", request["proposal"]},
          {"configurationRef", request["configurationRef"]},
          {"environmentRevision", request["environmentRevision"]},
          {"receiptRef", r["receiptRef"]},
          {"operationId", intent["operationId"]},
          {"requestRef", request["requestRef"]},
          {"requestRevision", request["revision"]},
          {"snapshotProofRef", intent["snapshotProofRef"]},
          {"selectionDigest", intent["selectionDigest"]},
          {"priorVaultRevision", r["priorVaultRevision"]},
          {"vaultRevision", r["vaultRevision"]},
          {"savedKeys", r["savedKeys"]},
          {"reusedKeys", r["reusedKeys"]},
          {"blankConfigKeys", r["blankConfigKeys"]},
          {"committedAt", r["committedAt"]},
      };
      // Takes the proof that the save used in place of the one recorded at review.
      environment->request["snapshotProofRef"] = intent["snapshotProofRef"];
      // This closes the request: `request_authority` gives out authorities only while the status
      // is "pending".
      environment->request["status"] = "saved";
      environment->request["resumeStatus"] = "completed";
      // Carried into the next inspection: after a receipt with revision 1, the next authority for
      // this import expects 1.
      environment->vault_revision = r.value("vaultRevision", std::uint64_t{0});
      environment->state = "configured";
    } else {
      // The request keeps its "pending" status, so the values can be submitted again.
      environment->state = "needs_values";
    }
    // Copied before it is cleared, whatever the outcome, so that a resume or reconcile can still
    // report this save.
    environment->settled_intent = environment->save_intent;
    environment->save_intent = nullptr;
    set_json(res, 200, ok(view(*environment)));
  }

  // Reconciling, resuming and showing a value act on the import's current state: the authority
  // stays that of the request, now for this run's native generation. Caller holds the mutex.
  Environment* current(const ordered_json& body) {
    const ordered_json input =
        body.is_object() ? body.value("input", ordered_json::object()) : ordered_json();
    if (!input.is_object() || !body.contains("nativeGeneration"))
      return nullptr;
    // Uses find rather than indexing, so asking about an unknown import does not create it.
    auto it = environments_.find(input.value("importRef", ""));
    if (it == environments_.end())
      return nullptr;
    // This makes even a "view" a change to the stored authority, so the lock is needed for it as
    // well.
    it->second.authority["nativeGeneration"] = body["nativeGeneration"];
    return &it->second;
  }
  // The save to settle: the one pending, else the last one acknowledged.
  static const ordered_json& pending_or_settled(const Environment& environment) {
    // Returns a reference into the environment, so copy the result before either member is
    // assigned. It can be null when no save was recorded.
    return environment.save_intent.is_object() ? environment.save_intent
                                               : environment.settled_intent;
  }

  // Caller holds the mutex.
  void current_authority(const std::string& kind, const ordered_json& body,
                         httplib::Response& res) {
    Environment* environment = current(body);
    if (environment == nullptr) {
      set_error(res, 404, "not_found", "The import was not found.");
      return;
    }
    ordered_json reply = context(*environment);
    // A "view" keeps the null intent from `context`.
    if (kind == "resume")
      reply["saveIntent"] = pending_or_settled(*environment);
    set_json(res, 200, ok(std::move(reply)));
  }

  void reconcile(const ordered_json& body, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Environment* environment = current(body);
    if (environment == nullptr) {
      set_error(res, 404, "not_found", "No save is waiting for its outcome.");
      return;
    }
    // Done before `context` copies the authority, so both replies below carry the new reference.
    // The earlier one stops matching from here on.
    environment->authority["authorityRef"] = fresh_ref();
    if (!pending_or_settled(*environment).is_object()) {
      // The save was announced, but its intent never arrived.
      ordered_json reply = context(*environment);
      // `current` has already checked that the input is an object, so it can be read without
      // another test.
      reply["unissuedOperationId"] = body["input"].value("originalSaveOperationId", "");
      set_json(res, 200, ok(std::move(reply)));
      return;
    }
    // A settled save becomes pending again, so that an acknowledgement under the new reference has
    // an intent to settle. The intent still holds the authority copied when it was recorded, whose
    // reference is older than the one in this reply.
    if (!environment->save_intent.is_object())
      environment->save_intent = environment->settled_intent;
    ordered_json reply = context(*environment);
    reply["saveIntent"] = environment->save_intent;
    set_json(res, 200, ok(std::move(reply)));
  }

  std::string project_id_;
  // Empty when no state file is named; `load` and `persist` then do nothing.
  std::string state_path_;
  // Guards `environments_`. The two strings are set in the constructor and not changed afterwards.
  std::mutex mutex_;
  std::map<std::string, Environment> environments_;
};

}  // namespace

std::unique_ptr<RouteFamily> environment_routes(std::string project_id) {
  return std::make_unique<EnvironmentRoutes>(std::move(project_id));
}

}  // namespace caldermoss::dev_sidecar
