#include "tray/icons.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spng.h>

#include "support/png.hpp"

namespace orvane::tray {
namespace {

using quality::QualityLevel;
using RGBA = std::array<int, 4>;

constexpr QualityLevel kUnknown{7};
constexpr RGBA kExcellent{46, 204, 113, 255};
constexpr RGBA kGood{52, 172, 224, 255};
constexpr RGBA kFair{241, 196, 15, 255};
constexpr RGBA kPoor{230, 126, 34, 255};
constexpr RGBA kOffline{231, 76, 60, 255};
constexpr RGBA kTrack{60, 63, 72, 255};
constexpr RGBA kInner{40, 42, 50, 255};
constexpr RGBA kTransparent{0, 0, 0, 0};

RGBA pixel(const Image& img, int x, int y) {
  const std::uint8_t* p = &img.RGBA[(static_cast<std::size_t>(y) * img.Width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

bool hasColour(RGBA px, RGBA colour) { return px[0] == colour[0] && px[1] == colour[1] && px[2] == colour[2]; }

// Distance from the centre of pixel (x, y) to the point (px, py).
double distance(int x, int y, double px, double py) { return std::hypot(x + 0.5 - px, y + 0.5 - py); }

// Where an arc end sits on the middle of the ring (radius 19 round the image centre),
// `turns` of a full turn clockwise from twelve o'clock.
struct Point {
  double x, y;
};
Point ringPoint(double turns) {
  const double a = turns * 2 * std::numbers::pi;
  return {24 + 19 * std::sin(a), 24 - 19 * std::cos(a)};
}

// A level, its ring colour and a score to draw.
struct Arc {
  QualityLevel level;
  RGBA colour;
  double score;
};

template <class F>
void forEachPixel(F f) {
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) f(x, y);
  }
}

std::string where(double score, int x, int y) {
  return "score " + std::to_string(score) + " at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
}
std::string where(QualityLevel level, double score, int x, int y) {
  return "level " + std::to_string(level.value) + " " + where(score, x, y);
}

// The round ends have radius 4 and fade over their outermost pixel.
bool onDot(int x, int y, Point dot) { return distance(x, y, dot.x, dot.y) <= 4; }
bool onDotEdge(int x, int y, Point dot) { return onDot(x, y, dot) && distance(x, y, dot.x, dot.y) > 3; }

TEST(RenderRingIcon, PixelExamples) {
  const struct {
    QualityLevel level;
    double score;
    int x, y;
    RGBA want;
  } cases[] = {
      {QualityLevel::Good, 50, 24, 24, kInner},
      {QualityLevel::Good, 50, 0, 0, kTransparent},
      {QualityLevel::Good, 50, 38, 38, {52, 172, 224, 255}},
      {QualityLevel::Good, 50, 1, 24, {60, 63, 72, 216}},  // left: past the half arc
      {QualityLevel::Good, 50, 24, 1, {52, 172, 224, 255}},  // start dot's edge laid over the opaque arc
      {QualityLevel::Good, 50, 24, 9, {52, 172, 224, 120}},
      {QualityLevel::Offline, 0, 24, 24, {231, 76, 60, 255}},
      {QualityLevel::Offline, 0, 38, 38, {60, 63, 72, 255}},
      {QualityLevel::Offline, 0, 24, 0, {60, 63, 72, 88}},
      {QualityLevel::Offline, 0, 24, 9, {40, 42, 50, 72}},
      {QualityLevel::Offline, 0, 27, 24, kOffline},  // inside a bar, 2.1 from its diagonal
      {QualityLevel::Offline, 0, 28, 24, kInner},    // 2.8 from both diagonals
      {QualityLevel::Offline, 0, 31, 31, kOffline},
      {QualityLevel::Offline, 0, 33, 33, kInner},    // past the cross's radius of 12
      {QualityLevel::Offline, 0, 2, 17, kTrack},     // 22.46 out: the outer fade starts at 22.5
      {QualityLevel::Poor, 0, 24, 1, {187, 110, 44, 244}},  // both dots' edges laid over the track's rim
      {QualityLevel::Excellent, 100, 1, 24, {46, 204, 113, 255}},
      // A level outside the table draws the arc, not the cross, in the Offline colour.
      {kUnknown, 50, 38, 38, kOffline},
      {kUnknown, 50, 24, 24, kInner},
      {QualityLevel{-1}, 100, 1, 24, kOffline},
  };
  for (const auto& c : cases) {
    const Image img = RenderRingIcon(c.level, c.score);
    EXPECT_EQ(pixel(img, c.x, c.y), c.want) << where(c.level, c.score, c.x, c.y);
  }
}

TEST(RenderRingIcon, CornersAreTransparentForAnyLevelAndScore) {
  const QualityLevel levels[] = {QualityLevel::Excellent, QualityLevel::Good, QualityLevel::Fair,
                                 QualityLevel::Poor,      QualityLevel::Offline, kUnknown};
  const double scores[] = {0, 37.5, 100, 130, -5};
  for (const QualityLevel level : levels) {
    for (const double score : scores) {
      const Image img = RenderRingIcon(level, score);
      ASSERT_EQ(img.Width, kIconSize);
      ASSERT_EQ(img.Height, kIconSize);
      ASSERT_EQ(img.RGBA.size(), std::size_t{kIconSize * kIconSize * 4});
      for (const auto& [x, y] : {std::array{0, 0}, {47, 0}, {0, 47}, {47, 47}}) {
        EXPECT_EQ(pixel(img, x, y), kTransparent) << where(level, score, x, y);
      }
    }
  }
}

// The arc covers whole quarters of the ring body clockwise from twelve o'clock and
// leaves the track showing elsewhere (the round ends aside).
TEST(RenderRingIcon, ArcSweepsClockwiseFromTwelve) {
  enum Quarter { TopRight, BottomRight, BottomLeft, TopLeft };
  const struct {
    Arc arc;
    int quarters;  // covered, counted from TopRight
  } cases[] = {
      {{QualityLevel::Fair, kFair, 25}, 1},
      {{QualityLevel::Good, kGood, 50}, 2},
      {{QualityLevel::Poor, kPoor, 75}, 3},
  };
  for (const auto& [arc, quarters] : cases) {
    const Image img = RenderRingIcon(arc.level, arc.score);
    const Point start = ringPoint(0), end = ringPoint(arc.score / 100);
    forEachPixel([&](int x, int y) {
      const double d = distance(x, y, 24, 24);
      if (d < 16 || d > 22 || onDot(x, y, start) || onDot(x, y, end)) return;
      const Quarter q = x >= 24 ? (y < 24 ? TopRight : BottomRight) : (y >= 24 ? BottomLeft : TopLeft);
      EXPECT_EQ(pixel(img, x, y), q < quarters ? arc.colour : kTrack) << where(arc.score, x, y);
    });
  }
}

// With no sweep only the two round ends show: both at the top for 0, the end one
// anticlockwise of it for a negative score.
TEST(RenderRingIcon, NoSweepDrawsOnlyTheRoundEnds) {
  const Arc cases[] = {
      {QualityLevel::Poor, kPoor, 0},
      {QualityLevel::Poor, kPoor, -5},
      {QualityLevel::Fair, kFair, -30},
  };
  for (const Arc& arc : cases) {
    const Image img = RenderRingIcon(arc.level, arc.score);
    const Point start = ringPoint(0), end = ringPoint(arc.score / 100);
    int onEnd = 0;
    forEachPixel([&](int x, int y) {
      const RGBA px = pixel(img, x, y);
      const bool ringColoured = hasColour(px, arc.colour) && px[3] > 0;
      const bool dot = onDot(x, y, start) || onDot(x, y, end);
      // A dot's fading rim is laid over the track, so its colour is a blend there.
      const bool rim = onDotEdge(x, y, start) || onDotEdge(x, y, end);
      if (!dot) {
        EXPECT_FALSE(ringColoured) << where(arc.score, x, y);
      }
      if (dot && !rim) {
        EXPECT_EQ(px, arc.colour) << where(arc.score, x, y);
      }
      onEnd += ringColoured && onDot(x, y, end) && !onDot(x, y, start);
    });
    if (arc.score < 0) {
      EXPECT_GT(onEnd, 0) << "score " << arc.score;
    }
  }
}

// A full sweep leaves no track showing: every pixel the ring's soft edges reach has the
// level's colour, opaque across the ring's body (the round ends' fading rims are laid
// over the arc, never thinning it), and nothing of it spills into the inner disc or
// past the rim.
TEST(RenderRingIcon, FullSweepCoversTheRing) {
  const Arc cases[] = {
      {QualityLevel::Excellent, kExcellent, 100},
      {QualityLevel::Good, kGood, 130},
      {kUnknown, kOffline, 250},
  };
  for (const Arc& arc : cases) {
    const Image img = RenderRingIcon(arc.level, arc.score);
    forEachPixel([&](int x, int y) {
      const RGBA px = pixel(img, x, y);
      const double d = distance(x, y, 24, 24);
      EXPECT_FALSE(hasColour(px, kTrack)) << where(arc.score, x, y);
      if (d < 14) {
        EXPECT_TRUE(hasColour(px, kInner)) << where(arc.score, x, y);
      } else if (d > 24) {
        EXPECT_EQ(px, kTransparent) << where(arc.score, x, y);
      } else {
        EXPECT_TRUE(hasColour(px, arc.colour) && px[3] > 0) << where(arc.score, x, y);
        if (d >= 15.3 && d <= 22.7) {
          EXPECT_EQ(px[3], 255) << where(arc.score, x, y);
        }
      }
    });
  }
}

// Past 100 the ring stays full and the end moves on: 130 differs from 100 only where
// a dot's fading rim is laid over the arc's own soft inner and outer edges, where 30
// puts the end (and at the top, which has one dot for 130 and two for 100).
TEST(RenderRingIcon, ScoreAboveHundredMovesOnlyTheEndDot) {
  const Image full = RenderRingIcon(QualityLevel::Good, 100);
  const Image over = RenderRingIcon(QualityLevel::Good, 130);
  const Point start = ringPoint(0), end = ringPoint(0.3);
  int atTheEnd = 0;
  forEachPixel([&](int x, int y) {
    if (pixel(over, x, y) != pixel(full, x, y)) {
      atTheEnd += onDotEdge(x, y, end);
      const double d = distance(x, y, 24, 24);
      EXPECT_TRUE(onDotEdge(x, y, end) || onDotEdge(x, y, start)) << where(130, x, y);
      EXPECT_TRUE(d < 15.3 || d > 22.7) << where(130, x, y);
    }
  });
  EXPECT_GT(atTheEnd, 0);
}

// The round ends are laid over the arc and the track, never punched into them: across
// the ring's body, where both the track and the arc are opaque, no pixel is left lighter
// at either end of an arc, whatever the score.
TEST(RenderRingIcon, RoundEndsNeverLightenTheRing) {
  const double scores[] = {0, 0.5, 1, 12.5, 25, 49.9, 50, 73.5, 99, 99.9, 100, 130};
  for (const Arc arc : {Arc{QualityLevel::Excellent, kExcellent, 0}, Arc{QualityLevel::Poor, kPoor, 0}}) {
    for (double score : scores) {
      const Image img = RenderRingIcon(arc.level, score);
      forEachPixel([&](int x, int y) {
        const double d = distance(x, y, 24, 24);
        if (d >= 15.3 && d <= 22.5) {
          EXPECT_EQ(pixel(img, x, y)[3], 255) << where(arc.level, score, x, y);
        }
      });
    }
  }
}

TEST(RenderRingIcon, OfflineShowsTheCrossWhateverTheScore) {
  const Image zero = RenderRingIcon(QualityLevel::Offline, 0);
  for (const double score : {-5.0, 50.0, 100.0, 130.0}) {
    EXPECT_EQ(RenderRingIcon(QualityLevel::Offline, score).RGBA, zero.RGBA) << score;
  }
}

TEST(IconPNG, DecodesToTheRenderedImage) {
  // Not square, so a swapped width and height shows; half alpha shows premultiplying.
  const Image small{3, 2, {1, 2, 3, 255, 200, 100, 50, 128, 0, 0, 0, 0, 9, 8, 7, 6, 255, 255, 255, 255, 10, 20, 30, 1}};
  const struct {
    const char* name;
    tl::expected<std::vector<std::uint8_t>, util::Error> png;
    Image want;
  } cases[] = {
      {"Good 50", GetIcon(QualityLevel::Good, 50), RenderRingIcon(QualityLevel::Good, 50)},
      {"Excellent 100", GetIcon(QualityLevel::Excellent, 100), RenderRingIcon(QualityLevel::Excellent, 100)},
      {"Unknown 130", GetIcon(kUnknown, 130), RenderRingIcon(kUnknown, 130)},
      {"offline icon", GetOfflineIcon(), RenderRingIcon(QualityLevel::Offline, 0)},
      {"3x2", EncodePNG(small), small},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.png.has_value()) << c.png.error().Message();
    spng_ihdr ihdr{};
    std::vector<std::uint8_t> rgba;
    ASSERT_TRUE(testing::DecodePNG(*c.png, ihdr, rgba));
    EXPECT_EQ(ihdr.width, static_cast<std::uint32_t>(c.want.Width));
    EXPECT_EQ(ihdr.height, static_cast<std::uint32_t>(c.want.Height));
    EXPECT_EQ(ihdr.bit_depth, 8);
    EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
    EXPECT_EQ(ihdr.interlace_method, 0);
    EXPECT_EQ(rgba, c.want.RGBA);
  }
}

TEST(IconPNG, ImageWhoseBytesDoNotFitItsSizeIsAnError) {
  const Image cases[] = {
      {kIconSize, kIconSize, std::vector<std::uint8_t>(100)},
      {2, 2, std::vector<std::uint8_t>(17)},
      {0, 0, {}},
      {-1, 4, std::vector<std::uint8_t>(16)},
  };
  for (const Image& img : cases) {
    const auto png = EncodePNG(img);
    ASSERT_FALSE(png.has_value()) << img.Width << "x" << img.Height;
    EXPECT_EQ(png.error().Message().rfind("encode PNG: ", 0), 0u) << png.error().Message();
  }
}

}  // namespace
}  // namespace orvane::tray
