#include "shared/job_cgroup/scope/scope.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "desktop_notifier/desktop_notifier.hpp"
#include "locking/locking.hpp"
#include "log/log.hpp"
#include "random/random.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"
#include "threads/threads.hpp"

namespace caldermoss::job_cgroup::scope {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kManager = "org.freedesktop.systemd1";
constexpr const char* kManagerObject = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr std::size_t kTokenDigits = 16;
// How often this process's cgroup is read again while the manager moves it in.
constexpr auto kMovedCheck = std::chrono::milliseconds(5);

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;
using Cancellable = std::unique_ptr<GCancellable, Unref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr)
    g_error_free(error);
  return text;
}

// Cancels what is waiting on `cancellable` once `deadline` passes, unless it ends first:
// connecting and authenticating have no timeout of their own.
class Watchdog {
 public:
  // Why it could not start (no thread), or nothing.
  std::error_code start(GCancellable* cancellable, Clock::time_point deadline) {
    auto thread = threads::make([this, cancellable, deadline](const std::stop_token& stop) {
      locking::UniqueLock lock(mutex_);
      wake_.wait_until(lock.native(), stop, deadline, [] { return false; });
      if (!stop.stop_requested())
        g_cancellable_cancel(cancellable);
    });
    if (!thread)
      return thread.error();
    thread_ = std::move(*thread);
    return {};
  }

 private:
  locking::Mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
}

// The bus's server runs as this process's user: a pid and a unit name go to no other user's.
// The kernel says who listens on the other end of the socket, whatever the bus itself claims.
bool served_by_own_user(GDBusConnection* bus) {
  GIOStream* stream = g_dbus_connection_get_stream(bus);
  if (!G_IS_SOCKET_CONNECTION(stream))
    return false;
  GSocket* socket = g_socket_connection_get_socket(reinterpret_cast<GSocketConnection*>(stream));
  GCredentials* peer = g_socket_get_credentials(socket, nullptr);
  if (peer == nullptr)
    return false;
  const uid_t user = g_credentials_get_unix_user(peer, nullptr);
  g_object_unref(peer);
  return user == ::geteuid();
}

GVariant* request(const std::string& unit) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a(sv)"));
  g_variant_builder_add(&properties, "(sv)", "Description", g_variant_new("s", "Caldermoss jobs"));
  // Delegated: the scope's cgroup is the user's, to make the jobs' cgroups in.
  g_variant_builder_add(&properties, "(sv)", "Delegate", g_variant_new("b", TRUE));
  GVariantBuilder pids;
  g_variant_builder_init(&pids, G_VARIANT_TYPE("au"));
  g_variant_builder_add(&pids, "u", static_cast<guint32>(::getpid()));
  g_variant_builder_add(&properties, "(sv)", "PIDs", g_variant_new("au", &pids));
  GVariantBuilder aux;
  g_variant_builder_init(&aux, G_VARIANT_TYPE("a(sa(sv))"));
  return g_variant_new("(ssa(sv)a(sa(sv)))", unit.c_str(), "fail", &properties, &aux);
}

// Asks for the scope and waits until this process is in it: the manager may answer before it
// has moved it.
std::expected<fs::path, std::string> ask(const std::string& address, const std::string& unit,
                                         Clock::time_point deadline) {
  const Cancellable cancellable(g_cancellable_new());
  // Without its watchdog a bus that never answers would hold the job's start for good.
  Watchdog watchdog;
  if (const auto no_thread = watchdog.start(cancellable.get(), deadline))
    return std::unexpected("no thread for its time limit: " + no_thread.message());
  GError* error = nullptr;
  // Not a message-bus connection to the library: the greeting it would send itself first waits
  // without a bound; sent here, it has one.
  const Connection bus(g_dbus_connection_new_for_address_sync(
      address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancellable.get(),
      &error));
  if (!bus)
    return std::unexpected(take_message(error));
  if (!served_by_own_user(bus.get())) {
    (void)g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    return std::unexpected(std::string("the session bus is not served by this process's user"));
  }
  const auto call = [&](const char* to, const char* object, const char* interface,
                        const char* method, GVariant* args, const char* reply) {
    return Variant(g_dbus_connection_call_sync(
        bus.get(), to, object, interface, method, args, G_VARIANT_TYPE(reply),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, millis_left(deadline), cancellable.get(), &error));
  };
  Variant answer = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "Hello", nullptr, "(s)");
  if (answer)
    answer = call(kManager, kManagerObject, kManagerInterface, "StartTransientUnit", request(unit),
                  "(o)");
  (void)g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (!answer)
    return std::unexpected(take_message(error));
  for (;;) {
    if (fs::path(job_cgroup::own_cgroup().value_or("")).filename() == unit)
      break;
    if (Clock::now() >= deadline)
      return std::unexpected(std::string("this process was not moved into the scope in time"));
    std::this_thread::sleep_for(kMovedCheck);
  }
  auto base = own_base();
  if (!base || base->filename() != unit)
    return std::unexpected(std::string("the scope is not this user's to write"));
  return *base;
}

std::optional<fs::path> ask_once() {
  const auto address = platform::session_bus_address();
  if (!address) {
    log::info("no session bus: no scope was asked for");
    return std::nullopt;
  }
  auto token = random::token(kTokenDigits, random::kLowerHex);
  if (!token)
    return std::nullopt;
  // Never the name of another run's scope.
  const std::string unit = std::string(kUnitPrefix) + std::to_string(::getpid()) + "-" +
                           std::string(token->reveal()) + ".scope";
  auto made = ask(*address, unit, Clock::now() + kTimeout);
  if (!made) {
    log::info("the user's service manager made no scope for jobs: {}", made.error());
    return std::nullopt;
  }
  log::info("the user's service manager made the scope {} for this run's jobs", unit);
  return *made;
}

}  // namespace

std::optional<fs::path> base() {
#ifdef CALDERMOSS_JOB_CGROUP_TEST_OVERRIDE
  if (const char* forced = std::getenv(std::string(kBaseVariable).c_str());
      forced && std::string_view(forced) != kAskForScope)
    return std::nullopt;
#endif
  // Asked by the first caller; any other waits for its answer.
  static const std::optional<fs::path> made = ask_once();
  return made;
}

}  // namespace caldermoss::job_cgroup::scope
