/*
 * Paints the whole cover in one paintEvent, back to front: background, links, halo, nodes, then
 * the two text lines. Node positions are fractions of the current size, so the figure stretches
 * with the widget, while radii, pen widths and fonts stay fixed.
 */
#include "ui/app/cover_picture.h"

#include "ui/common/style.h"

#include <QPainter>

#include <array>

namespace kx::ui {

using namespace style;

CoverPicture::CoverPicture(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("cover")); }

void CoverPicture::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Square top edge against the title bar, the window's rounded corners at the bottom.
  p.fillRect(QRectF(0, 0, width(), height() - kWindowRadius), kWindowBg);
  p.setPen(Qt::NoPen);
  p.setBrush(kWindowBg);
  p.drawRoundedRect(QRectF(0, 0, width(), height()), kWindowRadius, kWindowRadius);

  // A constellation of nodes joined by thin lines: two sites linked through the service.
  const double w = width(), h = height();
  const std::array<QPointF, 9> nodes = {QPointF(w * 0.18, h * 0.30), QPointF(w * 0.30, h * 0.55), QPointF(w * 0.22, h * 0.76),
                                        QPointF(w * 0.50, h * 0.46), QPointF(w * 0.74, h * 0.28), QPointF(w * 0.82, h * 0.56),
                                        QPointF(w * 0.70, h * 0.78), QPointF(w * 0.40, h * 0.22), QPointF(w * 0.60, h * 0.70)};
  // Each pair holds two indexes into nodes. Lines are drawn before the nodes so that the discs lie
  // over their ends.
  const int links[][2] = {{0, 1}, {1, 2}, {1, 3}, {3, 4}, {3, 5}, {5, 6}, {7, 3}, {3, 8}, {0, 7}, {4, 5}};
  p.setPen(QPen(kFrame, 1.2));
  for (auto& l : links) p.drawLine(nodes[l[0]], nodes[l[1]]);
  QColor glow = kAccent;
  glow.setAlpha(40);
  p.setPen(Qt::NoPen);
  p.setBrush(glow);
  // Node 3 is the hub, an end of five of the ten links; it alone gets the halo, the accent colour
  // and the larger radius.
  p.drawEllipse(nodes[3], 38, 38);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    p.setBrush(i == 3 ? kAccent : kRaised);
    p.setPen(QPen(i == 3 ? kAccent : kFrame, 1.5));
    p.drawEllipse(nodes[i], i == 3 ? 9 : 5, i == 3 ? 9 : 5);
  }

  p.setPen(kTextPrimary);
  p.setFont(uiFont(26, true));
  // Starts just under the hub's halo: both are measured from 46% of the height, the halo reaching
  // 38 pixels down and the title starting at 40.
  const QRectF titleBox(0, h * 0.46 + 40, w, 56);
  p.drawText(titleBox, Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("Kavrix 端口映射"));
  p.setPen(kTextSecondary);
  p.setFont(uiFont(11));
  p.drawText(QRectF(0, titleBox.bottom() + 4, w, 30), Qt::AlignHCenter | Qt::AlignTop,
             QStringLiteral("登录后即可创建房间，或加入对方的房间"));
}

}  // namespace kx::ui
