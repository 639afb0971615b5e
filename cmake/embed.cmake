# Turns INPUT into a C++ source that defines orvane::api::DashboardPage().
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
"// Generated from web/dashboard.html; do not edit.
#include <string_view>
namespace orvane::api {
namespace {
const unsigned char kPage[] = {${bytes}};
}
std::string_view DashboardPage() {
  return {reinterpret_cast<const char*>(kPage), ${size}};
}
}  // namespace orvane::api
")
