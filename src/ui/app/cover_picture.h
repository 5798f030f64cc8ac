#pragma once
// The cover over the pages until login: the product's name over a quiet picture of linked
// nodes, drawn here so it scales with the window.
#include <QWidget>

namespace kx::ui {

class CoverPicture : public QWidget {
  Q_OBJECT
public:
  explicit CoverPicture(QWidget* parent = nullptr);

protected:
  void paintEvent(QPaintEvent* e) override;
};

}  // namespace kx::ui
