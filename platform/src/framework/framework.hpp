#pragma once

// Everything of the framework stand-in in one include.

#include "framework/access.hpp"
#include "framework/app.hpp"
#include "framework/assets.hpp"
#include "framework/config.hpp"
#include "framework/context.hpp"
#include "framework/error.hpp"
#include "framework/invoke.hpp"
#include "framework/menu.hpp"
#include "framework/paths.hpp"
#include "framework/plugins.hpp"
#include "framework/single_instance.hpp"
#include "framework/window.hpp"
#include "framework/window_bridge.hpp"
