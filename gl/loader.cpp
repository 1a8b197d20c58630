#include "gl/loader.hpp"

#include <algorithm>

#include "gl/table.hpp"

namespace gl {
namespace {

constexpr std::string_view nameOf(const EntryPoint& entry) { return entry.name; }

static_assert(std::ranges::is_sorted(entryPoints, {}, nameOf), "the loader resolves names in ascending byte order");

}  // namespace

namespace detail {
Proc addresses[entryPointCount] = {};
}  // namespace detail

std::expected<void, LoadError> load(Resolver resolve) {
  for (std::size_t i = 0; i < entryPointCount; ++i) {
    const EntryPoint& entry = entryPoints[i];
    detail::addresses[i] = resolve(reinterpret_cast<const unsigned char*>(entry.name));
    if (detail::addresses[i] == nullptr && entry.kind == Kind::core) return std::unexpected(LoadError{entry.name});
  }
  return {};
}

Proc address(std::string_view name) noexcept {
  const auto* const end = std::end(entryPoints);
  const auto* const found = std::ranges::lower_bound(entryPoints, name, {}, nameOf);
  if (found == end || std::string_view(found->name) != name) return nullptr;
  return detail::addresses[found - std::begin(entryPoints)];
}

}  // namespace gl
