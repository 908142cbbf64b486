#pragma once

// The guarded file layer lives in its own module so that tools without the application's
// framework can use it.
#include "maintenance/files/files.hpp"
