// The score-history file as found at start-up: any bytes either load as entries that
// write back as a file loading the same entries, or load as an empty history; in both
// cases nothing is lost at the first save: a file that could not be used is kept
// whole beside the new one as ".bad", a usable one is carried on with the new entry.
// The cap keeps the newest entries.

#include <cmath>
#include <filesystem>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "history/score.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

namespace history = orvane::history;
namespace util = orvane::util;

namespace {

// Inputs of a few kilobytes can hold a few hundred entries ("[null,null,...]"), never
// the program's 10,000: a cap they can pass exercises the trim, and keeps each run's
// storage small.
constexpr std::size_t kCap = 256;
constexpr std::size_t kSmallCap = 3;

bool same(const std::vector<history::ScoreEntry>& a, const std::vector<history::ScoreEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i].Timestamp == b[i].Timestamp) || a[i].Timestamp.offset != b[i].Timestamp.offset ||
        a[i].Score != b[i].Score || a[i].Level != b[i].Level) {
      return false;
    }
  }
  return true;
}

// Every entry, whatever its time (a file may hold times before year 1).
std::vector<history::ScoreEntry> all(const history::ScoreHistory& h) {
  return h.GetSince(util::Time{std::numeric_limits<std::int64_t>::min(), 0, 0});
}

struct Dirs {
  orvane::fuzz::ScratchDir first, second;
};

Dirs& dirs() {
  static Dirs d;
  return d;
}

void clear(const std::string& dir) {
  std::error_code ignored;
  for (const char* name : {"/score_history.json", "/score_history.json.bad"}) {
    std::filesystem::remove(dir + name, ignored);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string& dir = dirs().first.Path();
  const std::string& dir2 = dirs().second.Path();
  clear(dir);
  clear(dir2);
  orvane::fuzz::WriteWhole(dir + "/score_history.json", text);

  std::vector<history::ScoreEntry> loaded;
  {
    history::ScoreHistory h(kCap, dir);
    loaded = all(h);
    FUZZ_CHECK(loaded.size() <= kCap);
    for (const auto& e : loaded) FUZZ_CHECK(std::isfinite(e.Score));

    // Written back, the entries load again unchanged.
    const std::string encoded = history::EncodeEntries(loaded);
    FUZZ_CHECK(!encoded.empty());
    FUZZ_CHECK_MSG(nlohmann::json::accept(encoded), encoded);
    orvane::fuzz::WriteWhole(dir2 + "/score_history.json", encoded);
    FUZZ_CHECK_MSG(same(all(history::ScoreHistory(kCap, dir2)), loaded), encoded);

    // A smaller cap keeps the newest.
    const auto capped = all(history::ScoreHistory(kSmallCap, dir2));
    const std::size_t skip = loaded.size() > kSmallCap ? loaded.size() - kSmallCap : 0;
    FUZZ_CHECK(same(capped, std::vector<history::ScoreEntry>(loaded.begin() + static_cast<std::ptrdiff_t>(skip), loaded.end())));

    // The first save loses nothing.
    const history::ScoreEntry added{util::Time::Now(), 42.5, "Fair"};
    h.Add(added);
    const auto bad = util::ReadFile(dir + "/score_history.json.bad");
    const auto after = all(history::ScoreHistory(kCap, dir));
    std::vector<history::ScoreEntry> want = loaded;
    want.push_back(added);
    if (want.size() > kCap) want.erase(want.begin());
    if (bad) {
      FUZZ_CHECK_MSG(loaded.empty(), "a usable history was set aside");
      FUZZ_CHECK(*bad == text);
      FUZZ_CHECK(same(after, {added}));
    } else {
      FUZZ_CHECK_MSG(same(after, want), "entries lost at the first save");
    }
  }
  return 0;
}
