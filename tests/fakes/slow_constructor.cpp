// A library whose constructor never ends, as a library's that waits for something that never comes:
// the thread that loads it holds the dynamic linker's lock meanwhile. The GLX shim defines the function
// it calls (QUARNEL_REPORT_STEP=locked).

extern "C" void quarnelShimInASlowConstructor();

namespace {
[[gnu::constructor]] void neverEnds() { quarnelShimInASlowConstructor(); }
}  // namespace
