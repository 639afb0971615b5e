#pragma once
// PNG bytes read back by libspng, for tests that check an image without the code that
// drew or encoded it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <spng.h>

namespace orvane::testing {

// Decodes `png` into 8-bit RGBA rows, top to bottom, keeping its header.
inline ::testing::AssertionResult DecodePNG(const std::vector<std::uint8_t>& png, spng_ihdr& ihdr,
                                            std::vector<std::uint8_t>& rgba) {
  const std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx) return ::testing::AssertionFailure() << "spng_ctx_new failed";
  std::size_t size = 0;
  int err = spng_set_png_buffer(ctx.get(), png.data(), png.size());
  if (err == 0) err = spng_get_ihdr(ctx.get(), &ihdr);
  if (err == 0) err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  if (err == 0) {
    rgba.assign(size, 0);
    err = spng_decode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_RGBA8, 0);
  }
  if (err != 0) return ::testing::AssertionFailure() << spng_strerror(err);
  return ::testing::AssertionSuccess();
}

}  // namespace orvane::testing
