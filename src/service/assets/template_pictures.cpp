// kx-template-pictures DIR: draws one PNG per seed template into DIR, named by the template name.
// The pictures are kept in the repository and built into kavrix-service; run this only when the
// seed templates change. Each picture carries a fine texture so that it stays well above the
// 50 KB the client takes for a failed download.
#include "service/db/seed.h"

#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRandomGenerator>
#include <QString>

#include <cstdio>

namespace {

QColor accentOf(const QString& protocol) {
  if (protocol == "UDP") return QColor(64, 170, 120);
  if (protocol == "HTTP") return QColor(70, 130, 220);
  if (protocol == "HTTPS") return QColor(150, 100, 220);
  return QColor(250, 200, 101);  // TCP: the client's amber
}

QImage draw(const kx::service::db::SeedTemplate& t) {
  const QString name = QString::fromUtf8(t.name);
  const QString protocol = QString::fromUtf8(t.protocol);
  const QColor accent = accentOf(protocol);
  QImage image(480, 270, QImage::Format_RGB32);

  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  QLinearGradient bg(0, 0, 480, 270);
  bg.setColorAt(0, QColor(35, 37, 44));
  bg.setColorAt(1, accent.darker(260));
  p.fillRect(image.rect(), bg);

  // Diagonal stripes and a grain seeded by the name: the same picture on every run.
  p.setPen(QPen(QColor(255, 255, 255, 14), 6));
  for (int x = -270; x < 480; x += 28) p.drawLine(x, 270, x + 270, 0);
  p.end();
  QRandomGenerator rng(static_cast<quint32>(qHash(name)));
  // Grain in 2 x 2 cells: enough to keep the size up without a megabyte per picture.
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) {
      const int d = static_cast<int>(rng.bounded(13u)) - 6;
      for (int dy = 0; dy < 2; ++dy) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y + dy));
        for (int dx = 0; dx < 2; ++dx) {
          const QColor c(row[x + dx]);
          row[x + dx] =
              qRgb(qBound(0, c.red() + d, 255), qBound(0, c.green() + d, 255), qBound(0, c.blue() + d, 255));
        }
      }
    }
  }

  p.begin(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(accent);
  p.drawRoundedRect(QRectF(28, 28, 96, 34), 8, 8);
  QFont tag("Noto Sans CJK SC");
  tag.setPixelSize(20);
  tag.setBold(true);
  p.setFont(tag);
  p.setPen(QColor(35, 37, 44));
  p.drawText(QRectF(28, 28, 96, 34), Qt::AlignCenter, protocol);

  QFont title("Noto Sans CJK SC");
  title.setPixelSize(48);
  title.setBold(true);
  p.setFont(title);
  p.setPen(Qt::white);
  p.drawText(QRectF(28, 80, 424, 110), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, name);

  QFont small("Noto Sans CJK SC");
  small.setPixelSize(20);
  p.setFont(small);
  p.setPen(QColor(220, 220, 220));
  p.drawText(QRectF(28, 206, 424, 30), Qt::AlignLeft | Qt::AlignVCenter,
             QString::fromUtf8("内网端口 %1 · Kavrix 端口映射").arg(QString::fromUtf8(t.port)));
  p.end();
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "用法：kx-template-pictures DIR\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  for (const auto& t : kx::service::db::kSeedTemplates) {
    const QString file = dir + "/" + QString::fromUtf8(t.name) + ".png";
    if (!draw(t).save(file, "PNG")) {
      std::fprintf(stderr, "无法写入 %s\n", file.toLocal8Bit().constData());
      return 1;
    }
    std::printf("%s\n", file.toLocal8Bit().constData());
  }
  return 0;
}
