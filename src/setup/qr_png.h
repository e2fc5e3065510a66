#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace kavro::setup {

// Pixels per QR module and the width of the white border, in modules, around the code.
inline constexpr int kQRModulePixels = 6;
inline constexpr int kQRQuietModules = 4;

// `text` as a QR code at error-correction level M, rendered as a PNG image: a one-bit grey
// image, kQRModulePixels per module, with a quiet zone of kQRQuietModules white modules on every
// side. Fails when the text does not fit a QR code or the image cannot be written.
Result<std::string> QRPng(std::string_view text);

}  // namespace kavro::setup
