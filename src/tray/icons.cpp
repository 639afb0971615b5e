#include "tray/icons.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>

#include <spng.h>

namespace orvane::tray {

namespace {

constexpr double kPi = std::numbers::pi;

struct Colour {
  std::uint8_t R, G, B, A;
};

// Indexed by QualityLevel value, Excellent first; Offline is also the colour of any
// level outside the table.
constexpr std::array<Colour, 5> ringColors{{
    {46, 204, 113, 255},
    {52, 172, 224, 255},
    {241, 196, 15, 255},
    {230, 126, 34, 255},
    {231, 76, 60, 255},
}};
constexpr Colour kTrackColour{60, 63, 72, 255};
constexpr Colour kInnerColour{40, 42, 50, 255};
constexpr Colour kTransparent{0, 0, 0, 0};

constexpr double kCentre = kIconSize * 0.5;
constexpr double kRingOuter = 23;
constexpr double kRingInner = 15;
constexpr double kMaskRadius = 24.2;

std::uint8_t clampAlpha(double v) {
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<std::uint8_t>(v);
}

// Steps replace pixels, except the arc's round caps (blendPixel).
void setPixel(Image& img, int x, int y, Colour c) {
  std::uint8_t* p = &img.RGBA[(static_cast<std::size_t>(y) * img.Width + x) * 4];
  p[0] = c.R;
  p[1] = c.G;
  p[2] = c.B;
  p[3] = c.A;
}

// Lays `c` over the pixel (straight alpha, "over"): a soft edge over the same colour
// never thins it, and over the track it shades into it.
void blendPixel(Image& img, int x, int y, Colour c) {
  std::uint8_t* p = &img.RGBA[(static_cast<std::size_t>(y) * img.Width + x) * 4];
  const double top = c.A / 255.0;
  const double below = p[3] / 255.0 * (1 - top);
  const double alpha = top + below;
  if (alpha <= 0) return;
  for (int i = 0; i < 3; ++i) {
    const double channel = i == 0 ? c.R : i == 1 ? c.G : c.B;
    p[i] = static_cast<std::uint8_t>(std::lround((channel * top + p[i] * below) / alpha));
  }
  p[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
}

// Calls `f(x, y, dx, dy)` for every pixel, rows from the top, with the offset of the
// pixel's centre from (cx, cy); with `reach`, only for those whose centre may lie
// within it of (cx, cy) (the others are left to the caller to skip as well).
template <class F>
void forEachPixel(const Image& img, double cx, double cy, F f, double reach = -1) {
  int x0 = 0, y0 = 0, x1 = img.Width - 1, y1 = img.Height - 1;
  if (reach >= 0) {
    x0 = std::max(x0, static_cast<int>(std::floor(cx - reach - 1)));
    y0 = std::max(y0, static_cast<int>(std::floor(cy - reach - 1)));
    x1 = std::min(x1, static_cast<int>(std::ceil(cx + reach)));
    y1 = std::min(y1, static_cast<int>(std::ceil(cy + reach)));
  }
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) f(x, y, x + 0.5 - cx, y + 0.5 - cy);
  }
}

void drawRoundCap(Image& img, Colour colour, double c, double outer, double inner, double angle) {
  const double mid = (inner + outer) * 0.5;
  const double r = (outer - inner) * 0.5;
  const double px = c + std::cos(angle) * mid;
  const double py = c - std::sin(angle) * mid;
  forEachPixel(img, px, py, [&](int x, int y, double dx, double dy) {
    const double dist = std::sqrt(dx * dx + dy * dy);
    if (dist > r) return;
    const double v = r - dist;
    const double alpha = v < 1 ? v * 255 : 255;
    blendPixel(img, x, y, {colour.R, colour.G, colour.B, clampAlpha(alpha)});
  }, std::isfinite(px) && std::isfinite(py) ? r : -1);  // a cap at NaN reaches every pixel
}

// A pixel that an arc round (c, c) between `inner` and `outer` may cover: where it
// is and the alpha the arc gives it there.
struct ArcPixel {
  int x, y;
  double phi;  // clockwise from twelve o'clock, in [0, 2π)
  std::uint8_t alpha;
};

std::vector<ArcPixel> arcPixels(const Image& img, double c, double outer, double inner) {
  const double mid = (inner + outer) * 0.5;
  const double half = (outer - inner) * 0.5;
  std::vector<ArcPixel> pixels;
  forEachPixel(img, c, c, [&](int x, int y, double dx, double dy) {
    const double d = std::sqrt(dx * dx + dy * dy);
    if (d < inner - 1 || d > outer + 1) return;
    double theta = std::atan2(-dy, dx);
    if (theta < 0) theta += 2 * kPi;
    double phi = kPi / 2 - theta;
    if (phi < 0) phi += 2 * kPi;
    const double e = std::abs(d - mid);
    double alpha = 255;
    if (e > half - 1.2) alpha = std::min(1.0, (half - e + 1.2) / 1.5) * 255;
    pixels.push_back({x, y, phi, clampAlpha(alpha)});
  });
  return pixels;
}

// Clockwise from twelve o'clock; `score` percent of the full turn, unclamped. Where a
// pixel lies on the ring is the same for every icon and is worked out once: a redraw
// for each new score then costs a comparison a pixel.
void drawArc(Image& img, Colour colour, double score) {
  static const std::vector<ArcPixel> ring = arcPixels(img, kCentre, kRingOuter, kRingInner);
  const double sweep = (score / 100) * 2 * kPi;
  for (const ArcPixel& p : ring) {
    if (!(p.phi > sweep)) setPixel(img, p.x, p.y, {colour.R, colour.G, colour.B, p.alpha});
  }
  drawRoundCap(img, colour, kCentre, kRingOuter, kRingInner, kPi / 2);
  drawRoundCap(img, colour, kCentre, kRingOuter, kRingInner, kPi / 2 - sweep);
}

void drawX(Image& img, Colour colour, double c) {
  const double r = 0.5 * c;
  forEachPixel(img, c, c, [&](int x, int y, double dx, double dy) {
    if (std::sqrt(dx * dx + dy * dy) > r) return;
    if (std::abs(dx - dy) / std::numbers::sqrt2 < 2.5 || std::abs(dx + dy) / std::numbers::sqrt2 < 2.5) {
      setPixel(img, x, y, colour);
    }
  });
}

void applyCircleMask(Image& img, double radius) {
  const double c = img.Width * 0.5;
  forEachPixel(img, c, c, [&](int x, int y, double dx, double dy) {
    if (dx * dx + dy * dy > radius * radius) setPixel(img, x, y, kTransparent);
  });
}

// The disc and the ring's track, which every icon starts from.
Image drawBackground() {
  Image img{kIconSize, kIconSize, std::vector<std::uint8_t>(kIconSize * kIconSize * 4)};
  forEachPixel(img, kCentre, kCentre, [&](int x, int y, double dx, double dy) {
    const double d = std::sqrt(dx * dx + dy * dy);
    if (d > 23.8) {
      setPixel(img, x, y, kTransparent);
    } else if (d > 22.5) {
      Colour c = kTrackColour;
      c.A = clampAlpha((24.2 - d) * 255 * 0.5);
      setPixel(img, x, y, c);
    } else if (d >= 15) {
      setPixel(img, x, y, kTrackColour);
    } else if (d > 14.2) {
      Colour c = kInnerColour;
      c.A = clampAlpha((d - 15 + 1) * 255 / 1.8);
      setPixel(img, x, y, c);
    } else {
      setPixel(img, x, y, kInnerColour);
    }
  });
  return img;
}

void generateRingIcon(Image& img, quality::QualityLevel level, double score) {
  const bool known = level.value >= 0 && level.value < static_cast<std::int64_t>(ringColors.size());
  const Colour colour = ringColors[known ? level.value : quality::QualityLevel::Offline.value];

  static const Image background = drawBackground();
  img = background;
  if (level == quality::QualityLevel::Offline) {
    drawX(img, colour, kCentre);
  } else {
    drawArc(img, colour, score);
  }
  applyCircleMask(img, kMaskRadius);
}

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngFree>;

struct CFree {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

Image RenderRingIcon(quality::QualityLevel level, double score) {
  Image img;
  generateRingIcon(img, level, score);
  return img;
}

tl::expected<std::vector<std::uint8_t>, util::Error> EncodePNG(const Image& image) {
  const auto fail = [](const std::string& why) { return tl::unexpected(util::Error("encode PNG: " + why)); };
  if (image.Width <= 0 || image.Height <= 0 ||
      image.RGBA.size() != static_cast<std::size_t>(image.Width) * static_cast<std::size_t>(image.Height) * 4) {
    return fail(std::to_string(image.Width) + "x" + std::to_string(image.Height) + " image with " +
                std::to_string(image.RGBA.size()) + " bytes");
  }

  SpngContext ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return fail("out of memory");
  if (int err = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1)) return fail(spng_strerror(err));
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(image.Width);
  ihdr.height = static_cast<std::uint32_t>(image.Height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int err = spng_set_ihdr(ctx.get(), &ihdr)) return fail(spng_strerror(err));
  if (int err = spng_encode_image(ctx.get(), image.RGBA.data(), image.RGBA.size(), SPNG_FMT_PNG,
                                  SPNG_ENCODE_FINALIZE)) {
    return fail(spng_strerror(err));
  }

  std::size_t len = 0;
  int err = 0;
  const std::unique_ptr<void, CFree> buf(spng_get_png_buffer(ctx.get(), &len, &err));
  if (!buf) return fail(spng_strerror(err));
  const auto* bytes = static_cast<const std::uint8_t*>(buf.get());
  return std::vector<std::uint8_t>(bytes, bytes + len);
}

tl::expected<std::vector<std::uint8_t>, util::Error> GetIcon(quality::QualityLevel level, double score) {
  return EncodePNG(RenderRingIcon(level, score));
}

tl::expected<std::vector<std::uint8_t>, util::Error> GetOfflineIcon() {
  return GetIcon(quality::QualityLevel::Offline, 0);
}

}  // namespace orvane::tray
