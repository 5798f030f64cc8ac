#pragma once
// 其他程序集.二维码生成: the payment and verification codes as QR symbols (libqrencode serves
// both renderer settings). The desktop paints the modules; kavrix-cli prints them as text.
#include <optional>
#include <string>
#include <vector>

namespace kx::client {

struct QrMatrix {
  int size = 0;            ///< modules per side, without a quiet zone
  std::vector<bool> dark;  ///< row by row
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};

/// Nothing for an empty text (no picture) or one too long for a symbol.
std::optional<QrMatrix> qrEncode(const std::string& text);

/// The symbol as lines of text for a terminal, two modules per character row (upper and lower
/// half blocks), with a quiet zone of two modules, light on dark as terminals show it best.
std::string qrText(const QrMatrix& m);

}  // namespace kx::client
