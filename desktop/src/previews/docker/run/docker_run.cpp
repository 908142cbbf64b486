/*
 * Takes one preview job from a captured Docker client to a finished Compose stack and turns the
 * outcome into a raw wait status or a fault. `DockerRun::run` first gathers the port, owner id,
 * digest and daemon facts, and writes the ownership record before a build, pull or `up` starts.
 * The work after that sits in one lambda, so its early returns land at the same point: wait for
 * the process slot to stop, then clean up. `Streamer` runs the build, pull and `up` commands
 * through the shared slot and forwards their masked output as `DockerEvent`s; the inspections in
 * between are read as plain text.
 */
#include "previews/docker/run/docker_run.hpp"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file_access/private_records.hpp"
#include "guard_stream_mask/guard_stream_mask.hpp"
#include "previews/docker/compose/docker_compose.hpp"
#include "previews/docker/image_metadata/docker_image_metadata.hpp"
#include "previews/docker/ownership/docker_ownership.hpp"
#include "result/try.hpp"
#include "secret/stack_wipe.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::previews::docker_run {
namespace {

namespace fs = std::filesystem;
namespace runner = source_stream_process;
using docker_contract::DockerEvent;
using docker_platform::DockerCli;
using docker_platform::DockerCommand;
using Kind = SourceFault::Kind;
using Outcome = std::expected<std::int32_t, SourceFault>;

using docker_compose::kBuildFile;
using docker_compose::kComposeFile;
// Pause between two looks at the slot while a stopping command winds down.
constexpr auto kSettlePoll = std::chrono::milliseconds(20);

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// Output of a command is masked for every project value, whether or not the command was given
// them: a build log can quote what the project wrote.
runner::StreamProtocol masking() {
  // The masker is a factory: it builds a `StreamMask` from the values, output mode and provider it
  // is handed.
  runner::StreamProtocol protocol;
  protocol.masker = [](const runner::ProjectEnvironment& values, runner::OutputMode mode,
                       std::optional<runner::StreamProvider> provider) {
    return std::make_unique<guard_stream_mask::StreamMask>(values, mode, provider);
  };
  return protocol;
}

// `StreamLaunch` is borrowed as const and its values are needed again for `compose up`, so they
// are copied here, not moved out.
runner::ProjectEnvironment copy_values(const StreamLaunch& launch) {
  runner::ProjectEnvironment values;
  for (const auto& [name, value] : launch.projectEnvironment)
    values.emplace(name, secret::SecretString::copy_of(value.reveal()));
  return values;
}

// A budget of the same limits and flags as `control`, starting now.
std::expected<InspectionControl, SourceFault> fresh(const InspectionControl& control) {
  // `create` takes the cancel token and the limits but not the parent token, which has to be
  // attached separately or the new budget would lose that link.
  CALDERMOSS_TRY(own, InspectionControl::create(control.cancel_token(), control.limits()));
  own.attach_parent(control.parent_token());
  return own;
}

// Holds one set of limits and values for every command it runs. The channels and the slot are
// references, so it must not outlive the `run` call that made it.
class Streamer {
 public:
  Streamer(const StreamLaunch& launch, InputChannel& inputs, GitProcess& slot, EventChannel& events)
      : inputs_(inputs), slot_(slot), events_(events) {
    launch_.timeout_ms = launch.intent.timeoutMs;
    launch_.maximum_output_bytes = launch.intent.maximumOutputBytes;
    launch_.output_mode = launch.intent.outputMode;
    launch_.project_environment = copy_values(launch);
  }

  // `started`: whether the parent hears of the command's start (only `up`'s counts).
  Outcome run(DockerCommand command, bool started, const InspectionControl& control) {
    // Translates runner events into `DockerEvent`s. Sending has no deadline, so a full channel
    // holds the command back; a closed one ends the stream with LimitExceeded.
    const runner::StreamSink sink = [&](runner::StreamEvent e) -> std::expected<void, SourceFault> {
      DockerEvent event;
      switch (e.kind) {
        case runner::StreamEvent::Kind::started:
          if (!started)
            return {};
          event.kind = DockerEvent::Started{};
          break;
        case runner::StreamEvent::Kind::stdout_data:
          event.kind = DockerEvent::Stdout{std::move(e.data)};
          break;
        case runner::StreamEvent::Kind::stderr_data:
          event.kind = DockerEvent::Stderr{std::move(e.data)};
          break;
        // Other event kinds are dropped with success, so they do not stop the command.
        default:
          return {};
      }
      // The writer closes the channel when it gives up on the parent.
      if (!events_.send(std::move(event), async_runtime::Deadline::never()))
        return fault(Kind::LimitExceeded);
      return {};
    };
    return docker_platform::stream(slot_, std::move(command), launch_, inputs_, control, masking(),
                                   sink);
  }

 private:
  runner::StreamLaunch launch_;
  InputChannel& inputs_;
  GitProcess& slot_;
  EventChannel& events_;
};

// The status is a raw wait status, not an exit code: on POSIX, exit code 1 arrives as 256 and
// death by signal 9 as 9, so zero is the one value that means a normal, successful exit.
bool normal_zero(std::int32_t status) {
  return status == 0;
}

// What the image inspections found, by service name: `volumes` gets an entry for each service,
// even an empty one, while `healthy` lists just those whose image has a health check.
struct Images {
  std::map<std::string, std::vector<std::string>> volumes;
  std::vector<std::string> healthy;
};

}  // namespace

// One leading "+" is dropped and a second sign is refused: "+3000" gives 3000, while "++3000",
// "+-3000" and "+" give nothing.
std::optional<std::uint16_t> port(std::string_view text) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-')
    return std::nullopt;
  unsigned value = 0;
  // Comparing `end` with the end of the text refuses trailing characters, so "3000x" fails
  // although 3000 was parsed; a number too large for `unsigned` fails through `ec`.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1024 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::expected<std::int32_t, SourceFault> DockerRun::run(InputChannel& inputs,
                                                        const InspectionControl& control,
                                                        GitProcess& slot,
                                                        EventChannel& events) const {
  // Up to the ownership record, a failure returns directly, because no build, pull or `up` has
  // started and there is nothing to clean up.
  CALDERMOSS_TRY(cli, DockerCli::capture(payload, daemon));
  const auto port_value = launch.environment.find("PORT");
  if (port_value == launch.environment.end())
    return fault(Kind::EvidenceIncomplete);
  const auto published = port(port_value->second.reveal());
  if (!published)
    return fault(Kind::EvidenceIncomplete);
  const std::string owner = docker_contract::owner_id(launch.intent.launchRef);
  auto digest = docker_types::configuration_digest(configuration);
  if (!digest)
    return fault(Kind::EvidenceIncomplete);

  // The Compose path is recorded before that file exists; it is written only after the images were
  // inspected.
  const docker_ownership::DockerOwner record{owner,
                                             *digest,
                                             cli.daemon_id(),
                                             cli.host(),
                                             cli.executable().string(),
                                             (payload.path() / kComposeFile).string()};
  // Has to come before the record is written: a fault here leaves neither a record nor a cleanup
  // behind.
  CALDERMOSS_CHECK(record.assert_empty(cli, slot, control));
  CALDERMOSS_CHECK(file_access::private_records::write_record_new(
      owner_root, docker_ownership::kOwnerRecord, record));

  // It copies the project's values for its launch.
  const secret::StackReach reach;
  Streamer streamer(launch, inputs, slot, events);
  reach.wipe();
  // From here on every way out goes through the cleanup.
  Outcome outcome = [&]() -> Outcome {
    // The same `document` is used twice: written now as the build file, then extended with what
    // the images declare and written again as the file for `up`.
    CALDERMOSS_TRY(document, docker_compose::render(configuration, checkout, payload, owner,
                                                    *digest, *published, control));
    CALDERMOSS_CHECK(docker_compose::write_document(payload, kBuildFile, document));
    const auto build_file = payload.path() / kBuildFile;

    bool any_build = false;
    for (const auto& service : configuration.services)
      any_build = any_build || service.build.has_value();
    if (any_build) {
      // A failed build is not a fault: its nonzero status becomes the run's result, and the pulls
      // and `up` are skipped. The pulls below follow the same rule.
      CALDERMOSS_TRY(status,
                     streamer.run(cli.compose(owner, build_file, {"build"}), false, control));
      if (!normal_zero(status))
        return status;
    }
    for (const auto& service : configuration.services) {
      if (!service.image)
        continue;
      // With platform "linux/arm64" and image "redis:7" this becomes `pull --platform linux/arm64
      // redis:7`; the image goes last, after the options.
      std::vector<std::string> args = {"pull"};
      if (service.platform) {
        args.emplace_back("--platform");
        args.push_back(*service.platform);
      }
      args.push_back(*service.image);
      CALDERMOSS_TRY(status, streamer.run(cli.command(args), false, control));
      if (!normal_zero(status))
        return status;
    }

    Images images;
    for (const auto& service : configuration.services) {
      // Built images are looked up under the name derived from owner and service, so this must
      // agree with the name the rendered document gives them.
      const std::string image =
          service.image ? *service.image : docker_compose::built_image(owner, service.name);
      CALDERMOSS_TRY(own, fresh(control));
      // Read as text, not through the streamer, so the metadata does not reach the parent as
      // preview output.
      CALDERMOSS_TRY(text,
                     docker_platform::text(
                         slot,
                         cli.command({"image", "inspect", "--format",
                                      std::string(docker_image_metadata::kInspectFormat), image}),
                         own));
      auto metadata = docker_image_metadata::ImageMetadata::read(text);
      if (!metadata)
        return fault(Kind::EvidenceIncomplete);
      if (metadata->has_healthcheck())
        images.healthy.push_back(service.name);
      images.volumes[service.name] = metadata->volume_paths();
    }
    // Both calls change `document` in place and so must precede the write; the build file keeps
    // the earlier form.
    CALDERMOSS_CHECK(docker_compose::add_image_volumes(document, images.volumes));
    CALDERMOSS_CHECK(docker_image_metadata::apply_healthchecks(document, images.healthy));
    CALDERMOSS_CHECK(docker_compose::write_document(payload, kComposeFile, document));

    // The build and pulls may have taken long, so the daemon is checked again right before the
    // stack starts on it.
    CALDERMOSS_TRY(check, fresh(control));
    CALDERMOSS_CHECK(cli.assert_daemon(slot, check));
    // Only the running stack needs the values: no other command is ever given them.
    CALDERMOSS_TRY(up,
                   cli.compose_up(owner, payload.path() / kComposeFile,
                                  {"--no-build", "--pull", "never", "--abort-on-container-exit"},
                                  launch.projectEnvironment));
    // Created after the command is assembled, so the daemon check does not use up the preview's
    // time.
    CALDERMOSS_TRY(own, fresh(control));
    return streamer.run(std::move(up), true, own);
  }();

  // A fault can come back while the command is still being stopped. The cleanup needs the same
  // slot, so it waits until the slot reports the stop.
  for (;;) {
    auto stopped = slot.observe_stop();
    if (!stopped)
      return std::unexpected(stopped.error());
    if (*stopped)
      break;
    std::this_thread::sleep_for(kSettlePoll);
  }
  // Taken now: the cleanup's own commands run in the same slot.
  const auto last_status = slot.exit_status();
  // The cleanup is not stopped by the job's cancel: a cancelled job is still cleaned up.
  source_fault::InspectionLimits limits;
  limits.deadline = std::chrono::seconds(60);
  limits.stop_grace = std::chrono::seconds(10);
  CALDERMOSS_TRY(cleanup, InspectionControl::create(std::stop_token{}, limits));
  // A failed cleanup replaces the outcome: even a run that ended with status 0 is then reported as
  // a fault.
  CALDERMOSS_CHECK(record.cleanup(owner_root, cli, slot, cleanup));
  // A cancel is reported through the status the command ended with, not as a fault: a command
  // killed by SIGTERM gives 15. Without a recorded status there is nothing to report, hence
  // EvidenceIncomplete.
  if (!outcome && outcome.error().kind() == Kind::Cancelled) {
    if (last_status)
      return *last_status;
    return fault(Kind::EvidenceIncomplete);
  }
  return outcome;
}

}  // namespace caldermoss::previews::docker_run
