#pragma once
// The tray's ring icon, drawn in code for every report: a dark disc with a lighter ring
// track, over which an arc in the level's colour sweeps clockwise from twelve o'clock in
// proportion to the score, with round ends. Offline shows a cross in place of the arc.
// Pure functions of their arguments: safe to call from any thread.

#include <cstdint>
#include <vector>

#include <tl/expected.hpp>

#include "quality/report.hpp"
#include "util/error.hpp"

namespace orvane::tray {

// Width and height of the icon, in pixels.
inline constexpr int kIconSize = 48;

// 8-bit RGBA pixels with straight (not premultiplied) alpha, rows top to bottom and
// each row left to right: pixel (x, y) starts at RGBA[(y * Width + x) * 4].
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> RGBA;
};

// The kIconSize × kIconSize icon for `level` and `score` (percent: 0 to 100 sweeps the
// arc from none to the full ring; Offline ignores it). The score is not clamped: above
// 100 the ring is full and the end dot sits where the score modulo 100 would put it (130
// like 30); below 0 there is no arc, only the dot
// at the top and the end dot that far anticlockwise. A NaN or infinite score gives the
// end dot no position, and the whole disc takes the colour. A level outside
// Excellent..Offline draws the arc in the Offline colour.
Image RenderRingIcon(quality::QualityLevel level, double score);

// `image` as PNG bytes: 8 bits per channel RGBA, not interlaced, the encoder's default
// compression. An error ("encode PNG: …") when the image's size does not match its
// bytes or the encoder fails; never throws.
tl::expected<std::vector<std::uint8_t>, util::Error> EncodePNG(const Image& image);

// EncodePNG of RenderRingIcon(level, score): what the tray hands to the tray host.
tl::expected<std::vector<std::uint8_t>, util::Error> GetIcon(quality::QualityLevel level, double score);

// The Offline icon (score 0), shown before the first report.
tl::expected<std::vector<std::uint8_t>, util::Error> GetOfflineIcon();

}  // namespace orvane::tray
