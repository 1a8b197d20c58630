// The floor of the platform: the shortest raw GLX program that makes an OpenGL 4.6 core-profile,
// forward-compatible context current on a 1 × 1 pbuffer and reads its version.

#include <GL/glx.h>
#include <GL/glxext.h>

#include "bench/reference.hpp"

// Works down from one X connection: a framebuffer config is chosen, context and pbuffer are both
// made from it, and the context is made current before printVersionLine asks the driver for its
// string. The connection is closed last, since every GLX call here goes through it. Each failed
// check returns 1.
int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  const int configAttributes[] = {GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT, None};
  int count = 0;
  GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), configAttributes, &count);
  if (configs == nullptr || count == 0) return 1;
  const auto createContext = reinterpret_cast<PFNGLXCREATECONTEXTATTRIBSARBPROC>(
      glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
  const int contextAttributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB,
                                   4,
                                   GLX_CONTEXT_MINOR_VERSION_ARB,
                                   6,
                                   GLX_CONTEXT_PROFILE_MASK_ARB,
                                   GLX_CONTEXT_CORE_PROFILE_BIT_ARB,
                                   GLX_CONTEXT_FLAGS_ARB,
                                   GLX_CONTEXT_FORWARD_COMPATIBLE_BIT_ARB,
                                   None};
  // The null argument means no objects are shared with another context; True asks for direct
  // rendering.
  GLXContext context = createContext(display, configs[0], nullptr, True, contextAttributes);
  const int pbufferAttributes[] = {GLX_PBUFFER_WIDTH, 1, GLX_PBUFFER_HEIGHT, 1, None};
  GLXPbuffer pbuffer = glXCreatePbuffer(display, configs[0], pbufferAttributes);
  // Frees only the array glXChooseFBConfig allocated, after the last use of configs[0].
  XFree(configs);
  // The null test comes first, because making a null context current with a drawable is an error.
  if (context == nullptr || !glXMakeContextCurrent(display, pbuffer, pbuffer, context)) return 1;
  reference::printVersionLine();
  // Releases the context first: GLX puts off destroying a context while it is current.
  glXMakeContextCurrent(display, None, None, nullptr);
  glXDestroyPbuffer(display, pbuffer);
  glXDestroyContext(display, context);
  XCloseDisplay(display);
  return 0;
}
