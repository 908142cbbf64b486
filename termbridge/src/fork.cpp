// Starting a program on a new pseudo-terminal and reporting its end.

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "arguments.hpp"
#include "child.hpp"
#include "functions.hpp"
#include "threads/threads.hpp"

namespace caldermoss::termbridge {
namespace {

// Set by the first fork in the process, so the exec helper library is tried at most once.
std::atomic<unsigned char> g_preloaded{0};

constexpr std::size_t kMonitorStack = 16 * 1024 * 1024;
constexpr std::size_t kMonitorGuard = 4096;
constexpr std::size_t kAltStackSize = 256 * 1024;
constexpr std::size_t kNameBuffer = 256;

// Shared by the exit monitor and the runtime instance that started the child. A worker thread's
// instance can be torn down while its child still runs; its thread-safe functions are freed with
// it, so the monitor must learn of that before touching the function again.
struct ExitContext {
  napi_threadsafe_function tsfn;
  std::int32_t pid;
  std::mutex lock;
  bool env_gone = false;        // guarded by lock
  bool hook_pending = true;     // guarded by lock: the cleanup hook still holds its share
  std::atomic<int> holders{2};  // the monitor, the cleanup hook, and each queued payload

  ExitContext(napi_threadsafe_function f, std::int32_t p) : tsfn(f), pid(p) {}
};

void drop(ExitContext* context) {
  if (context->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete context;
  }
}

void on_env_teardown(void* arg) {
  auto* context = static_cast<ExitContext*>(arg);
  bool release_share = false;
  {
    std::lock_guard guard(context->lock);
    context->env_gone = true;
    release_share = std::exchange(context->hook_pending, false);
  }
  if (release_share) {
    drop(context);
  }
}

// After a delivery the hook is no longer needed; whoever clears hook_pending first drops its share.
void retire_hook(napi_env env, ExitContext* context) {
  bool release_share = false;
  {
    std::lock_guard guard(context->lock);
    release_share = std::exchange(context->hook_pending, false);
  }
  if (release_share) {
    napi_remove_env_cleanup_hook(env, on_env_teardown, context);
    drop(context);
  }
}

struct ExitPayload {
  std::int32_t exit_code;
  std::int32_t signal;
  ExitContext* context;
};

termios child_settings(bool utf8) {
  termios t{};
  t.c_iflag = BRKINT | ICRNL | IXON | IXANY | IMAXBEL | (utf8 ? IUTF8 : 0U);
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS8 | CREAD | HUPCL;
  t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
  t.c_line = 0;
  // Speeds go into the speed fields only; the flag word carries no baud bits.
  t.c_ispeed = B38400;
  t.c_ospeed = B38400;
  t.c_cc[VINTR] = 0x03;
  t.c_cc[VQUIT] = 0x1C;
  t.c_cc[VERASE] = 0x7F;
  t.c_cc[VKILL] = 0x15;
  t.c_cc[VEOF] = 0x04;
  t.c_cc[VTIME] = 0;
  t.c_cc[VMIN] = 1;
  t.c_cc[VSWTC] = 0;
  t.c_cc[VSTART] = 0x11;
  t.c_cc[VSTOP] = 0x13;
  t.c_cc[VSUSP] = 0x1A;
  t.c_cc[VEOL] = 0;
  t.c_cc[VREPRINT] = 0x12;
  t.c_cc[VDISCARD] = 0x0F;
  t.c_cc[VWERASE] = 0x17;
  t.c_cc[VLNEXT] = 0x16;
  t.c_cc[VEOL2] = 0;
  return t;
}

void preload_exec_helper() {
  unsigned char expected = 0;
  if (g_preloaded.compare_exchange_strong(expected, 1)) {
    dlopen("libtermux-exec.so", RTLD_LAZY | RTLD_GLOBAL);
  }
}

// A child whose end can no longer be reported: stop it and reap it rather than leave a
// process and a descriptor nobody can reach.
void abandon_child(pid_t pid, int master) {
  kill(pid, SIGKILL);
  close(master);
  while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
  }
}

// Each monitor thread gets its own alternate signal stack, freed with the thread.
alignas(16) thread_local char t_alt_stack[kAltStackSize];

void* exit_monitor(void* arg) {
  auto* context = static_cast<ExitContext*>(arg);

  stack_t alt{};
  alt.ss_sp = t_alt_stack;
  alt.ss_size = sizeof(t_alt_stack);
  alt.ss_flags = 0;
  const bool alt_installed = sigaltstack(&alt, nullptr) == 0;

  int status = 0;
  bool have_status = false;
  while (true) {
    const pid_t got = waitpid(context->pid, &status, 0);
    if (got == context->pid) {
      have_status = true;
      break;
    }
    if (got == -1 && errno != EINTR) {
      break;
    }
  }

  std::int32_t exit_code = -1;
  std::int32_t signal_number = 0;
  if (have_status) {
    const int low = status & 0x7F;
    if (low == 0) {
      exit_code = (status >> 8) & 0xFF;
    } else if (low != 0x7F) {
      exit_code = 0;
      signal_number = low;
    }
  }

  {
    std::lock_guard guard(context->lock);
    if (!context->env_gone) {
      bool closing = false;
      if (auto* payload = new (std::nothrow) ExitPayload{exit_code, signal_number, context}) {
        context->holders.fetch_add(1, std::memory_order_relaxed);
        const napi_status queued =
            napi_call_threadsafe_function(context->tsfn, payload, napi_tsfn_blocking);
        if (queued != napi_ok) {
          delete payload;
          context->holders.fetch_sub(1, std::memory_order_relaxed);
        }
        // A closing function has already let this thread go; releasing it again would touch
        // freed memory.
        closing = queued == napi_closing;
      }
      if (!closing) {
        napi_release_threadsafe_function(context->tsfn, napi_tsfn_release);
      }
    }
  }

  if (alt_installed) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  drop(context);
  return nullptr;
}

void deliver_exit(napi_env env, napi_value on_exit, void* /*context*/, void* data) {
  auto* payload = static_cast<ExitPayload*>(data);
  if (payload == nullptr) {
    return;
  }
  // Without an environment the runtime is tearing down and its cleanup hook lets go of the
  // context itself.
  if (env != nullptr) {
    if (on_exit != nullptr) {
      ResultObject result(env);
      result.int32("exitCode", payload->exit_code).int32("signal", payload->signal);
      napi_value receiver = nullptr;
      if (result.status() == napi_ok && napi_get_undefined(env, &receiver) == napi_ok) {
        napi_value argument = result.object();
        napi_call_function(env, receiver, on_exit, 1, &argument, nullptr);
      }
    }
    retire_hook(env, payload->context);
  }
  drop(payload->context);
  delete payload;
}

bool start_monitor(ExitContext* context) {
  return caldermoss::threads::make_native(
             {.stack_size = kMonitorStack, .guard_size = kMonitorGuard, .detached = true},
             exit_monitor, context)
      .has_value();
}

napi_value fail_read(napi_env env, const ReadFailure& failure) {
  // Out of memory ends the call quietly; everything else names its status.
  if (failure.out_of_memory) {
    return undefined_value(env);
  }
  return throw_status(env, failure.status);
}

}  // namespace

napi_value js_fork(napi_env env, napi_callback_info info) {
  std::size_t argc = 10;
  napi_value argv[10] = {};
  if (napi_status s = napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr); s != napi_ok) {
    return throw_status(env, s);
  }
  if (argc < 10) {
    return throw_message(env, "fork requires 10 arguments");
  }

  Scratch scratch;
  auto file = read_string_arg(env, argv[0], scratch);
  if (!file) {
    return fail_read(env, file.error());
  }
  // Slot 0 is the program's own name.
  auto args = read_string_list(env, argv[1], scratch, 1);
  if (!args) {
    return fail_read(env, args.error());
  }
  args->items[0] = file->data;
  auto environment = read_string_list(env, argv[2], scratch);
  if (!environment) {
    return fail_read(env, environment.error());
  }
  auto cwd = read_string_arg(env, argv[3], scratch);
  if (!cwd) {
    return fail_read(env, cwd.error());
  }
  std::int32_t numbers[4] = {};  // cols, rows, uid, gid
  for (std::size_t i = 0; i < 4; ++i) {
    if (napi_status s = napi_get_value_int32(env, argv[4 + i], &numbers[i]); s != napi_ok) {
      return throw_status(env, s);
    }
  }
  bool utf8 = false;
  if (napi_status s = napi_get_value_bool(env, argv[8], &utf8); s != napi_ok) {
    return throw_status(env, s);
  }
  // A callback that cannot be used would leave a child nobody hears from; refuse before it
  // exists.
  napi_valuetype callback_type = napi_undefined;
  if (napi_status s = napi_typeof(env, argv[9], &callback_type); s != napi_ok) {
    return throw_status(env, s);
  }
  if (callback_type != napi_function) {
    return throw_status(env, napi_function_expected);
  }

  winsize size{};
  size.ws_col = clamp_dimension(numbers[0]);
  size.ws_row = clamp_dimension(numbers[1]);
  termios settings = child_settings(utf8);

  preload_exec_helper();

  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &saved);

  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, &settings, &size);
  if (pid == 0) {
    const ChildPlan plan{cwd->data,  numbers[2],  numbers[3],
                         file->data, args->items, environment->items};
    run_child(plan);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) {
    return throw_message(env, "forkpty failed");
  }
  // The child has its terminal on 0 to 2 and no master. Programs the runtime starts later must
  // not inherit the master either: one copy left open keeps the terminal alive after its owner
  // closed it.
  keep_from_exec(master);

  char name[kNameBuffer];
  std::size_t name_length = 0;
  if (ptsname_r(master, name, sizeof(name)) == 0) {
    name_length = strnlen(name, sizeof(name));
  }

  napi_value resource = nullptr;
  napi_threadsafe_function tsfn = nullptr;
  napi_status s = napi_create_string_utf8(env, "termbridge_exit", NAPI_AUTO_LENGTH, &resource);
  if (s == napi_ok) {
    s = napi_create_threadsafe_function(env, argv[9], nullptr, resource, 0, 1, nullptr, nullptr,
                                        nullptr, deliver_exit, &tsfn);
  }
  if (s != napi_ok) {
    abandon_child(pid, master);
    return throw_status(env, s);
  }

  auto* context = new (std::nothrow) ExitContext(tsfn, pid);
  if (context == nullptr) {
    napi_release_threadsafe_function(tsfn, napi_tsfn_abort);
    abandon_child(pid, master);
    return throw_message(env, "failed to allocate exit context");
  }
  if (s = napi_add_env_cleanup_hook(env, on_env_teardown, context); s != napi_ok) {
    napi_release_threadsafe_function(tsfn, napi_tsfn_abort);
    delete context;
    abandon_child(pid, master);
    return throw_status(env, s);
  }
  if (!start_monitor(context)) {
    napi_remove_env_cleanup_hook(env, on_env_teardown, context);
    napi_release_threadsafe_function(tsfn, napi_tsfn_abort);
    delete context;
    abandon_child(pid, master);
    return throw_message(env, "failed to spawn exit monitor thread");
  }

  // From here the monitor owns the child's end; a failure below only loses the reply.
  ResultObject result(env);
  result.int32("fd", master).int32("pid", pid);
  if (name_length > 0) {
    result.string("pty", name, name_length);
  }
  if (result.status() != napi_ok) {
    return throw_status(env, result.status());
  }
  return result.object();
}

}  // namespace caldermoss::termbridge
