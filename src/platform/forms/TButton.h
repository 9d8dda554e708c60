#pragma once
// A push button whose caption the program reads and writes. Enter triggers
// it while it has the focus, as Space does.
#include <QPushButton>

class TButton : public QPushButton {
    Q_OBJECT
public:
    explicit TButton(QWidget *parent = nullptr) : QPushButton(parent) { setAutoDefault(true); }
    QString Caption() const { return text(); }
    void setCaption(const QString &caption)
    {
        if (caption != text())
            setText(caption);
    }
};
