#pragma once
// A window's client area: it scrolls over its controls when they reach past
// it, and the range ends exactly at their right and bottom edges.
#include <QScrollArea>

class ClientArea : public QScrollArea {
public:
    explicit ClientArea(QWidget *content);
    void setColor(const QColor &color);
    QSize sizeHint() const override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateExtent();
};
