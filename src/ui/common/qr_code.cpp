/*
 * Encodes text in 8-bit mode at error correction level M, letting the library pick the smallest
 * symbol that fits, and paints the dark modules onto a white image.
 */
#include "ui/common/qr_code.h"

#include <qrencode.h>

#include <QPainter>

#include <memory>

namespace kx::ui {

QImage qrImage(const std::string& text, int size) {
  if (text.empty() || size <= 0) return {};
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return {};
  constexpr int kQuiet = 4;
  const int modules = code->width + 2 * kQuiet;
  // Whole pixels per module keep the edges sharp: a 25-module code has 33 with its margin, so size
  // 1200 gives a scale of 36 and a 1188 px image. Below 33 the scale stays 1 and the image exceeds
  // size.
  const int scale = std::max(1, size / modules);
  QImage image(modules * scale, modules * scale, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  // Bit 0 of a data byte tells dark from light; the other bits describe the module's role and are
  // masked off.
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x)
      if (code->data[y * code->width + x] & 1) p.fillRect((x + kQuiet) * scale, (y + kQuiet) * scale, scale, scale, Qt::black);
  return image;
}

}  // namespace kx::ui
