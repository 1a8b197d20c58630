#include "gl/loader.hpp"

#include <algorithm>
#include <expected>
#include <iterator>
#include <string_view>

#include "gl/table.hpp"

namespace gl {
namespace {

constexpr std::string_view nameOf(const EntryPoint& entry) { return entry.name; }

static_assert(std::ranges::is_sorted(entryPoints, {}, nameOf), "the loader resolves names in ascending byte order");

}  // namespace

namespace detail {
// The loaded addresses, the loader's one mutable state (the program's other is the support and the
// windowing layers', support/state.hpp and windowing/state.hpp). Written once by load, on the main
// thread, read by the typed calls for the rest of the process.
std::array<Proc, entryPointCount> addresses{};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
}  // namespace detail

std::expected<void, LoadError> load(Resolver resolve) {
  auto* slot = detail::addresses.begin();
  for (const EntryPoint& entry : entryPoints) {
    // The registry's names are ASCII; glXGetProcAddress takes them as GLubyte.
    *slot = resolve(reinterpret_cast<const unsigned char*>(entry.name));  // NOLINT(*-reinterpret-cast)
    if (*slot == nullptr && entry.kind == Kind::core) return std::unexpected(LoadError{entry.name});
    std::advance(slot, 1);
  }
  return {};
}

Proc address(std::string_view name) noexcept {
  const auto* const found = std::ranges::lower_bound(entryPoints, name, {}, nameOf);
  if (found == entryPoints.end() || std::string_view(found->name) != name) return nullptr;
  return detail::addresses.at(static_cast<std::size_t>(found - entryPoints.begin()));
}

}  // namespace gl
