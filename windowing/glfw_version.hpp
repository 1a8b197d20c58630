#pragma once

#include <GLFW/glfw3.h>

// Whether the GLFW the program is built against is 3.4 or later, which selects its platform at
// initialisation and defines four more error codes. The one place that asks; a macro, as #if needs one.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define QUARNEL_GLFW_3_4 (GLFW_VERSION_MAJOR > 3 || (GLFW_VERSION_MAJOR == 3 && GLFW_VERSION_MINOR >= 4))
