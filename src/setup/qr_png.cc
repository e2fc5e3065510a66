#include "setup/qr_png.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <csetjmp>
#include <memory>
#include <vector>

namespace kavro::setup {
namespace {

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

void AppendToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void NoFlush(png_structp) {}

// One PNG row per pixel row: bits set for white, so that a zero byte is eight dark pixels.
std::vector<std::vector<png_byte>> Rows(const QRcode& code) {
  const int modules = code.width + 2 * kQRQuietModules;
  const int pixels = modules * kQRModulePixels;
  std::vector<std::vector<png_byte>> rows;
  rows.reserve(pixels);
  for (int y = 0; y < pixels; ++y) {
    std::vector<png_byte> row((pixels + 7) / 8, 0xff);
    const int my = y / kQRModulePixels - kQRQuietModules;
    for (int x = 0; x < pixels; ++x) {
      const int mx = x / kQRModulePixels - kQRQuietModules;
      const bool inside = mx >= 0 && my >= 0 && mx < code.width && my < code.width;
      // Bit 0 of each module byte of libqrencode is "dark".
      if (inside && (code.data[my * code.width + mx] & 1)) {
        row[x / 8] &= static_cast<png_byte>(~(0x80 >> (x % 8)));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// libpng reports errors by longjmp, so this function holds no object with a destructor between
// setjmp and the writes; the caller owns the rows and the output.
bool WritePng(png_structp png, png_infop info, int pixels, std::vector<png_bytep>& row_pointers,
              std::string* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, AppendToString, NoFlush);
  png_set_IHDR(png, info, pixels, pixels, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, row_pointers.data());
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

Result<std::string> QRPng(std::string_view text) {
  const std::string terminated(text);
  std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return FailErrno("QR encoding", errno);

  std::vector<std::vector<png_byte>> rows = Rows(*code);
  std::vector<png_bytep> row_pointers;
  row_pointers.reserve(rows.size());
  for (std::vector<png_byte>& row : rows) row_pointers.push_back(row.data());

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return Fail("PNG writer unavailable");
  png_infop info = png_create_info_struct(png);
  std::string out;
  const bool written =
      info && WritePng(png, info, static_cast<int>(rows.size()), row_pointers, &out);
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!written) return Fail("PNG writing failed");
  return out;
}

}  // namespace kavro::setup
