/*
 * Encodes text into a square matrix of modules and prints such a matrix with half-block
 * characters, adding the quiet zone only when printing.
 */
#include "client/account/qr.h"

#include <qrencode.h>

#include <memory>

namespace kx::client {

std::optional<QrMatrix> qrEncode(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // The deleter frees the library's symbol on the early return as well as after the copy.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return std::nullopt;
  QrMatrix m;
  m.size = code->width;
  m.dark.resize(static_cast<std::size_t>(m.size) * static_cast<std::size_t>(m.size));
  // libqrencode keeps the module colour in the lowest bit; the higher bits describe its role.
  for (std::size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

std::string qrText(const QrMatrix& m) {
  constexpr int kQuiet = 2;
  const int side = m.size + 2 * kQuiet;
  // A module is "on" (drawn light) where the symbol is light, so the code reads on a dark terminal.
  auto light = [&](int x, int y) {
    x -= kQuiet;
    y -= kQuiet;
    return x < 0 || y < 0 || x >= m.size || y >= m.size || !m.at(x, y);
  };
  std::string out;
  // With 21 modules a side is 25 rows, so row 24 has no partner and its lower half stays unlit.
  for (int y = 0; y < side; y += 2) {
    for (int x = 0; x < side; ++x) {
      const bool top = light(x, y), bottom = y + 1 < side ? light(x, y + 1) : false;
      out += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
    }
    out += '\n';
  }
  return out;
}

}  // namespace kx::client
