#pragma once
// A text held as parts in storage that does not change while the SharedText lives:
// a large reply can be sent from where its bytes are kept, without a copy.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::util {

struct SharedText {
  // Keeps the parts' storage alive (parts may also point at static text).
  std::shared_ptr<const void> owner;
  std::vector<std::string_view> parts;

  bool Empty() const { return parts.empty(); }
  std::size_t Size() const {
    std::size_t n = 0;
    for (std::string_view p : parts) n += p.size();
    return n;
  }
  std::string Flatten() const {
    std::string out;
    out.reserve(Size());
    for (std::string_view p : parts) out += p;
    return out;
  }
};

}  // namespace orvane::util
