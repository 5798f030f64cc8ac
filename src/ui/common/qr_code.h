#pragma once
// QR pictures (libqrencode) for the codes users scan with a phone.
#include <QImage>

#include <string>

namespace kx::ui {

/// The text as a QR code, black on white with a 4-module quiet zone, scaled to about size
/// pixels; a null image for empty or unencodable text.
QImage qrImage(const std::string& text, int size);

}  // namespace kx::ui
