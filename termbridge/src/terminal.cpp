// Bare pseudo-terminal pairs and window sizes.

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "arguments.hpp"
#include "functions.hpp"

namespace caldermoss::termbridge {

napi_value js_open(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2] = {};
  if (napi_status s = napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr); s != napi_ok) {
    return throw_status(env, s);
  }
  std::int32_t cols = 80;
  std::int32_t rows = 24;
  // Only a missing argument takes the default; an explicit undefined is a wrong type.
  if (argc >= 1) {
    if (napi_status s = napi_get_value_int32(env, argv[0], &cols); s != napi_ok) {
      return throw_status(env, s);
    }
  }
  if (argc >= 2) {
    if (napi_status s = napi_get_value_int32(env, argv[1], &rows); s != napi_ok) {
      return throw_status(env, s);
    }
  }

  winsize size{};
  size.ws_row = clamp_dimension(rows);
  size.ws_col = clamp_dimension(cols);
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    return throw_message(env, "openpty failed");
  }
  // The slave is the caller's to hand to a child; the master stays with this process.
  keep_from_exec(master);

  char name[256];
  std::size_t name_length = 0;
  if (ttyname_r(slave, name, sizeof(name)) == 0) {
    name_length = strnlen(name, sizeof(name));
  }

  ResultObject result(env);
  result.int32("master", master).int32("slave", slave);
  if (name_length > 0) {
    result.string("pty", name, name_length);
  }
  if (result.status() != napi_ok) {
    return throw_status(env, result.status());
  }
  return result.object();
}

napi_value js_resize(napi_env env, napi_callback_info info) {
  std::size_t argc = 5;
  napi_value argv[5] = {};
  if (napi_status s = napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr); s != napi_ok) {
    return throw_status(env, s);
  }
  std::int32_t values[3] = {};  // fd, cols, rows
  for (std::size_t i = 0; i < 3; ++i) {
    if (napi_status s = napi_get_value_int32(env, argv[i], &values[i]); s != napi_ok) {
      return throw_status(env, s);
    }
  }
  // Pixel sizes are a hint: anything unreadable counts as 0.
  std::int32_t xpixel = 0;
  std::int32_t ypixel = 0;
  if (argc >= 4 && napi_get_value_int32(env, argv[3], &xpixel) != napi_ok) {
    xpixel = 0;
  }
  if (argc >= 5 && napi_get_value_int32(env, argv[4], &ypixel) != napi_ok) {
    ypixel = 0;
  }
  const int fd = values[0];
  if (fd < 0) {
    return throw_message(env, "invalid fd");
  }

  winsize size{};
  size.ws_row = clamp_dimension(values[2]);
  size.ws_col = clamp_dimension(values[1]);
  size.ws_xpixel = clamp_dimension(xpixel);
  size.ws_ypixel = clamp_dimension(ypixel);
  if (ioctl(fd, TIOCSWINSZ, &size) != 0) {
    return throw_message(env, "ioctl TIOCSWINSZ failed");
  }
  return undefined_value(env);
}

}  // namespace caldermoss::termbridge
