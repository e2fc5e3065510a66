/*
 * Decodes the PNG that QRPng makes and compares every pixel with the matrix libqrencode gives for
 * the same text, then checks the two failing inputs.
 */
#include "setup/qr_png.h"

#include <gtest/gtest.h>
#include <png.h>
#include <qrencode.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kavro::setup {
namespace {

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<png_byte> gray;  // one byte per pixel, row by row
};

// Reads the image back with libpng's own reader, as 8-bit grey.
bool Decode(const std::string& png, Decoded& out) {
  png_image image;
  // The simplified reader API wants a zeroed png_image with only the version set before reading
  // begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  // Set after the header is read, so finish_read converts the one-bit image to one grey byte per
  // pixel, 0 for dark and 255 for light.
  image.format = PNG_FORMAT_GRAY;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.gray.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, out.gray.data(), 0, nullptr) != 0;
}

TEST(QRPngTest, ImageShowsTheLevelMMatrixWithAQuietZone) {
  const std::string url = "https://cloud.example/claim/K7Q2-9XWM?src=device";
  Result<std::string> png = QRPng(url);
  ASSERT_TRUE(png.has_value()) << png.error().text();
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // Encoded with the same version, level, mode and case arguments as QRPng, so this matrix is the
  // one the image should show.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString(url.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  ASSERT_NE(code, nullptr);

  Decoded img;
  ASSERT_TRUE(Decode(*png, img));
  const int modules = code->width + 2 * kQRQuietModules;
  // For a 25-module code this is (25 + 2*4) * 6 = 198 pixels on each side.
  ASSERT_EQ(img.width, modules * kQRModulePixels);
  ASSERT_EQ(img.height, img.width);

  // Every pixel of every module has the module's colour: dark modules black, the rest and the
  // quiet zone white.
  int dark = 0;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const int mx = x / kQRModulePixels - kQRQuietModules;
      const int my = y / kQRModulePixels - kQRQuietModules;
      const bool inside = mx >= 0 && my >= 0 && mx < code->width && my < code->width;
      const bool want_dark = inside && (code->data[my * code->width + mx] & 1);
      const png_byte pixel = img.gray[y * img.width + x];
      ASSERT_EQ(pixel, want_dark ? 0 : 255) << "pixel " << x << "," << y;
      dark += want_dark;
    }
  }
  // Keeps an all-white image from passing.
  EXPECT_GT(dark, 0);
}

TEST(QRPngTest, TextTooLongForAnyQRCodeFails) {
  // 8000 bytes exceed what any QR version holds at level M, so the encoder returns no code.
  EXPECT_FALSE(QRPng(std::string(8000, 'x')).has_value());
}

TEST(QRPngTest, EmptyTextFails) { EXPECT_FALSE(QRPng("").has_value()); }

}  // namespace
}  // namespace kavro::setup
