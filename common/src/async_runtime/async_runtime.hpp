#pragma once

// Clocks and deadlines, the task pool, bounded channels and the notifier.

#include "async_runtime/channel.hpp"
#include "async_runtime/clock.hpp"
#include "async_runtime/notifier.hpp"
#include "async_runtime/readable.hpp"
#include "async_runtime/runtime.hpp"
