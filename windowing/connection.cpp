// The one place the program talks to Xlib itself; everything else of X goes through GLFW.

#include "windowing/connection.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "support/fatal.hpp"

// Last, as Xlib's internal header defines min and max as macros. It describes the display's own
// structure, whose list of extensions a protocol error is told with.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xproto.h>
#undef min
#undef max

// GLFW's own function for its display, as glfw3native.h declares it: that header would want the
// development files of every X extension GLFW uses for this one declaration.
extern "C" Display* glfwGetX11Display();

namespace windowing {
namespace {

constexpr std::string_view lost = "the connection to the X server was lost";

// Writes the panic report of `text` with the call path of the caller, and ends the process at once;
// once the run is answered, ends it with status 0 and nothing written. Both of Xlib's callbacks end
// here: unwinding is not an option, as the frames above are Xlib's and GLFW's C code and may be the
// teardown itself; nor is the teardown, which would call Xlib again from inside its own callback.
[[noreturn]] void panicFromXlib(std::string_view text) noexcept { support::panicNow(text, support::Trace::here()); }

// Xlib calls this when the connection to the X server breaks, from inside whichever call of GLFW or of
// the GL driver found out, and exits with status 1 should it return. It never returns.
// The report names the display where Xlib has a name for it, and is put together on the stack: memory
// may be what ran out.
[[noreturn]] int connectionLost(Display* display) noexcept {
  const char* name = display != nullptr ? DisplayString(display) : nullptr;  // NOLINT(*-cstyle-cast)
  constexpr std::size_t room = 512;                                          // for any display name a person would type
  std::array<char, room> text{};
  const int length =
      name != nullptr && *name != '\0'
          ? std::snprintf(text.data(), text.size(), "the connection to the X server of display %s was lost", name)
          : -1;
  const bool named = length > 0 && static_cast<std::size_t>(length) < text.size();
  panicFromXlib(named ? std::string_view(text.data(), static_cast<std::size_t>(length)) : lost);
}

// The extension of the display's own list that `better` prefers to the best one so far (null at first),
// read without a call of Xlib's: this runs inside one.
template <typename Better>
const _XExtension* extension(const Display* display, Better better) noexcept {
  if (display == nullptr) return nullptr;
  const auto* internal = reinterpret_cast<const _XDisplay*>(display);  // NOLINT(*-reinterpret-cast)
  const _XExtension* best = nullptr;
  for (const _XExtension* each = internal->ext_procs; each != nullptr; each = each->next)
    if (each->name != nullptr && better(each->codes, best)) best = each;
  return best;
}

// Xlib calls this for a protocol error that no handler of GLFW's or the driver's catches, and by
// default prints its own block and exits with status 1. It ends the program in the panic report,
// except once the run is answered or while GLFW terminates, when the error is dropped.
// cppcheck-suppress constParameterCallback ; Xlib's XErrorHandler type
int protocolError(Display* display, XErrorEvent* event) noexcept {
  if (support::stage() != support::Stage::running || event == nullptr) return 0;
  const int code = event->error_code;
  const int request = event->request_code;
  const _XExtension* ofRequest =
      extension(display, [&](const XExtCodes& codes, const _XExtension*) { return codes.major_opcode == request; });
  // An extension's errors follow its first error code: the extension with the highest one at or below
  // this code, as Xlib tells it.
  const _XExtension* ofError =
      code <= BadImplementation ? nullptr : extension(display, [&](const XExtCodes& codes, const _XExtension* best) {
        return codes.first_error != 0 && codes.first_error <= code &&
               (best == nullptr || codes.first_error > best->codes.first_error);
      });
  const ProtocolError error{
      .error = code,
      .request = request,
      .minor = event->minor_code,
      .resource = event->resourceid,
      .requestExtension = ofRequest != nullptr ? ofRequest->name : std::string_view(),
      .errorExtension = ofError != nullptr ? ofError->name : std::string_view(),
      .errorExtensionBase = ofError != nullptr ? ofError->codes.first_error : 0,
  };
  constexpr std::size_t room = 512;  // for any error Xlib can tell
  std::array<char, room> text{};
  panicFromXlib(describe(error, text));
}

using SetErrorHandler = XErrorHandler (*)(XErrorHandler);

}  // namespace

void watchTheXConnection() noexcept {
  XSetIOErrorHandler(connectionLost);
  XSetErrorHandler(protocolError);
}

namespace {

// The window that `window`'s _NET_SUPPORTING_WM_CHECK names, or None.
Window checkWindowOf(Display* display, Window window, Atom check) noexcept {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* value = nullptr;
  Window named = None;
  if (XGetWindowProperty(display, window, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &value) ==
          Success &&
      type == XA_WINDOW && format == 32 && count == 1 && value != nullptr)
    named = *reinterpret_cast<const Window*>(value);  // NOLINT(*-reinterpret-cast): Xlib's longs of format 32
  if (value != nullptr) XFree(value);
  return named;
}

// Whether `window` is a child of the root window, as the window a window manager checks with is.
bool isTopLevel(Display* display, Window root, Window window) noexcept {
  Window rootReturn = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) == 0) return true;  // cannot tell
  const std::span<const Window> list(children, count);
  const bool found = std::ranges::find(list, window) != list.end();
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

void checkTheWindowManager() noexcept {
  Display* const display = glfwGetX11Display();
  if (display == nullptr) return;
  // Only an atom that exists already: nothing of the server's changes.
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return;
  const Window root = DefaultRootWindow(display);  // NOLINT(*-cstyle-cast)
  const Window named = checkWindowOf(display, root, check);
  if (named == None) return;
  // A window that is gone, or that another client has by now under the same ID (the ID of a window of
  // GLFW's own, even): asked only where it exists, so that no request of this check's fails.
  if (isTopLevel(display, root, named) && checkWindowOf(display, named, check) == named) return;
  std::array<char, 512> text{};
  std::snprintf(text.data(), text.size(),
                "the root window's _NET_SUPPORTING_WM_CHECK names window 0x%lx, which is no longer the window "
                "manager's: a window manager that did not exit cleanly left it, and this GLFW aborts on it; start a "
                "window manager, or restart the X server",
                named);
  support::explainAborts(text.data());
  // GLFW's initialisation has left its own error handler in place of quarnel's.
  XSetErrorHandler(protocolError);
}

namespace {

// The names of Xlib's error database (XErrorDB) for the errors and requests of the core protocol.
constexpr std::array<std::string_view, BadImplementation + 1> coreErrors{
    "",
    "BadRequest (invalid request code or no such operation)",
    "BadValue (integer parameter out of range for operation)",
    "BadWindow (invalid Window parameter)",
    "BadPixmap (invalid Pixmap parameter)",
    "BadAtom (invalid Atom parameter)",
    "BadCursor (invalid Cursor parameter)",
    "BadFont (invalid Font parameter)",
    "BadMatch (invalid parameter attributes)",
    "BadDrawable (invalid Pixmap or Window parameter)",
    "BadAccess (attempt to access private resource denied)",
    "BadAlloc (insufficient resources for operation)",
    "BadColor (invalid Colormap parameter)",
    "BadGC (invalid GC parameter)",
    "BadIDChoice (invalid resource ID chosen for this connection)",
    "BadName (named color or font does not exist)",
    "BadLength (poly request too large or internal Xlib length error)",
    "BadImplementation (server does not implement operation)",
};

// The major opcodes from here on are the extensions'.
constexpr int firstExtensionRequest = 128;

// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): each name once, with the value Xproto.h gives it
#define R(name) std::pair<int, std::string_view>(name, #name)
// The names as a table, not one a line.
// clang-format off
constexpr std::array coreRequestList{
    R(X_CreateWindow), R(X_ChangeWindowAttributes), R(X_GetWindowAttributes), R(X_DestroyWindow),
    R(X_DestroySubwindows), R(X_ChangeSaveSet), R(X_ReparentWindow), R(X_MapWindow), R(X_MapSubwindows),
    R(X_UnmapWindow), R(X_UnmapSubwindows), R(X_ConfigureWindow), R(X_CirculateWindow), R(X_GetGeometry),
    R(X_QueryTree), R(X_InternAtom), R(X_GetAtomName), R(X_ChangeProperty), R(X_DeleteProperty), R(X_GetProperty),
    R(X_ListProperties), R(X_SetSelectionOwner), R(X_GetSelectionOwner), R(X_ConvertSelection), R(X_SendEvent),
    R(X_GrabPointer), R(X_UngrabPointer), R(X_GrabButton), R(X_UngrabButton), R(X_ChangeActivePointerGrab),
    R(X_GrabKeyboard), R(X_UngrabKeyboard), R(X_GrabKey), R(X_UngrabKey), R(X_AllowEvents), R(X_GrabServer),
    R(X_UngrabServer), R(X_QueryPointer), R(X_GetMotionEvents), R(X_TranslateCoords), R(X_WarpPointer),
    R(X_SetInputFocus), R(X_GetInputFocus), R(X_QueryKeymap), R(X_OpenFont), R(X_CloseFont), R(X_QueryFont),
    R(X_QueryTextExtents), R(X_ListFonts), R(X_ListFontsWithInfo), R(X_SetFontPath), R(X_GetFontPath),
    R(X_CreatePixmap), R(X_FreePixmap), R(X_CreateGC), R(X_ChangeGC), R(X_CopyGC), R(X_SetDashes),
    R(X_SetClipRectangles), R(X_FreeGC), R(X_ClearArea), R(X_CopyArea), R(X_CopyPlane), R(X_PolyPoint), R(X_PolyLine),
    R(X_PolySegment), R(X_PolyRectangle), R(X_PolyArc), R(X_FillPoly), R(X_PolyFillRectangle), R(X_PolyFillArc),
    R(X_PutImage), R(X_GetImage), R(X_PolyText8), R(X_PolyText16), R(X_ImageText8), R(X_ImageText16),
    R(X_CreateColormap), R(X_FreeColormap), R(X_CopyColormapAndFree), R(X_InstallColormap), R(X_UninstallColormap),
    R(X_ListInstalledColormaps), R(X_AllocColor), R(X_AllocNamedColor), R(X_AllocColorCells), R(X_AllocColorPlanes),
    R(X_FreeColors), R(X_StoreColors), R(X_StoreNamedColor), R(X_QueryColors), R(X_LookupColor), R(X_CreateCursor),
    R(X_CreateGlyphCursor), R(X_FreeCursor), R(X_RecolorCursor), R(X_QueryBestSize), R(X_QueryExtension),
    R(X_ListExtensions), R(X_ChangeKeyboardMapping), R(X_GetKeyboardMapping), R(X_ChangeKeyboardControl),
    R(X_GetKeyboardControl), R(X_Bell), R(X_ChangePointerControl), R(X_GetPointerControl), R(X_SetScreenSaver),
    R(X_GetScreenSaver), R(X_ChangeHosts), R(X_ListHosts), R(X_SetAccessControl), R(X_SetCloseDownMode),
    R(X_KillClient), R(X_RotateProperties), R(X_ForceScreenSaver), R(X_SetPointerMapping), R(X_GetPointerMapping),
    R(X_SetModifierMapping), R(X_GetModifierMapping), R(X_NoOperation)};
// clang-format on
#undef R
// By major opcode; empty where the core protocol has none.
constexpr std::array<std::string_view, firstExtensionRequest> coreRequests = [] {
  std::array<std::string_view, firstExtensionRequest> names{};
  for (const auto& [code, name] : coreRequestList) names.at(static_cast<std::size_t>(code)) = name;
  return names;
}();

std::string_view coreRequestName(int code) noexcept {
  return code >= 0 && code < firstExtensionRequest ? coreRequests.at(static_cast<std::size_t>(code))
                                                   : std::string_view();
}

}  // namespace

std::string_view describe(const ProtocolError& error, std::span<char> text) noexcept {
  // Keeps the last byte for the terminating NUL; what does not fit is cut.
  std::size_t used = 0;
  auto add = [&](std::string_view piece) {
    if (text.empty()) return;
    const std::span<char> rest = text.subspan(used, text.size() - 1 - used);
    used += piece.copy(rest.data(), rest.size());
  };
  constexpr int decimal = 10;
  constexpr int hexadecimal = 16;
  auto number = [&](std::uint64_t value, int base) {
    std::array<char, std::numeric_limits<std::uint64_t>::digits> digits{};  // enough in any base
    const std::to_chars_result end =
        std::to_chars(std::to_address(digits.begin()), std::to_address(digits.end()), value, base);
    if (base == hexadecimal) add("0x");
    add(std::string_view(digits.data(), end.ptr));
  };
  auto signedNumber = [&](int value) {
    if (value < 0) add("-");
    number(value < 0 ? -static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value), decimal);
  };

  add("X protocol error: ");
  const bool core = error.error > 0 && error.error <= BadImplementation;
  if (core) {
    add(coreErrors.at(static_cast<std::size_t>(error.error)));
  } else {
    add("error ");
    signedNumber(error.error);
    if (!error.errorExtension.empty()) {
      add(" (");
      add(error.errorExtension);
      add(" error ");
      signedNumber(error.error - error.errorExtensionBase);
      add(")");
    }
  }
  add(", request ");
  signedNumber(error.request);
  if (const std::string_view name = coreRequestName(error.request); !name.empty()) {
    add(" (");
    add(name);
    add(")");
  } else if (error.request >= firstExtensionRequest) {
    if (!error.requestExtension.empty()) {
      add(" (");
      add(error.requestExtension);
      add(")");
    }
    add(", minor ");
    signedNumber(error.minor);
  }
  // What the error's resource id stands for, where it stands for anything.
  switch (error.error) {
    case BadValue:
      add(", value ");
      break;
    case BadAtom:
      add(", atom ");
      break;
    case BadWindow:
    case BadPixmap:
    case BadCursor:
    case BadFont:
    case BadDrawable:
    case BadColor:
    case BadGC:
    case BadIDChoice:
      add(", resource ");
      break;
    default:
      if (core) return {text.data(), used};
      add(", resource ");
      break;
  }
  number(error.resource, hexadecimal);
  return {text.data(), used};
}

}  // namespace windowing

// GLFW 3.3.6 and earlier put Xlib's default handler back after each grab of their own
// (XSetErrorHandler(NULL)), and Xlib's default prints its block and exits with status 1. The program
// defines XSetErrorHandler itself, exported so that GLFW's and the driver's calls come here: every
// handler is passed on to Xlib's function, and the default asked for as null is quarnel's. GLFW 3.4
// and later call Xlib's function directly, and put back the handler they found, which is quarnel's.
extern "C" XErrorHandler XSetErrorHandler(XErrorHandler handler) {
  static const auto xlib =
      reinterpret_cast<windowing::SetErrorHandler>(dlsym(RTLD_NEXT, "XSetErrorHandler"));  // NOLINT(*-reinterpret-cast)
  if (xlib == nullptr) return nullptr;
  return xlib(handler != nullptr ? handler : windowing::protocolError);
}
