#include "threads/threads.hpp"

#include "registers/registers.hpp"

namespace caldermoss::threads {

namespace {

void run_body(detail::Body* raw, std::stop_token stop) {
  // What the kernel copied from the creator, if anything reached the registers after its clear.
  registers::clear();
  const std::unique_ptr<detail::Body> body(raw);
  body->run(std::move(stop));
}

struct NativeStart {
  void* (*entry)(void*);
  void* arg;
};

void* run_native(void* start) {
  registers::clear();
  const NativeStart what = *static_cast<NativeStart*>(start);
  delete static_cast<NativeStart*>(start);
  return what.entry(what.arg);
}

std::error_code error_of(int rc) {
  return {rc, std::system_category()};
}

}  // namespace

std::expected<std::jthread, std::error_code> detail::start(std::unique_ptr<Body> body) noexcept {
  Body* const raw = body.get();
  try {
    // Nothing after this loads more than a pointer into a register before the kernel's copy.
    registers::clear();
    std::jthread thread([raw](std::stop_token stop) { run_body(raw, std::move(stop)); });
    (void)body.release();  // the thread owns it now, and may have freed it already
    return thread;
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

std::expected<pthread_t, std::error_code> make_native(const NativeOptions& options,
                                                      void* (*entry)(void*), void* arg) noexcept {
  auto* start = new (std::nothrow) NativeStart{entry, arg};
  if (start == nullptr)
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc != 0) {
    delete start;
    return std::unexpected(error_of(rc));
  }
  if (options.stack_size != 0)
    rc = ::pthread_attr_setstacksize(&attr, options.stack_size);
  if (rc == 0 && options.guard_size != 0)
    rc = ::pthread_attr_setguardsize(&attr, options.guard_size);
  if (rc == 0 && options.detached)
    rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  if (rc == 0) {
    registers::clear();
    rc = ::pthread_create(&thread, &attr, &run_native, start);
  }
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return std::unexpected(error_of(rc));
  }
  return thread;
}

}  // namespace caldermoss::threads
