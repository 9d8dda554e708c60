// The yardsticks for start-up: a Qt Widgets program that maps one empty
// window, or, with the argument "button", one window that shows a push button
// with a text label, as every real program draws text.
#include <QApplication>
#include <QPushButton>
#include <QWidget>
#include <cstring>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    window.resize(211, 57);
    if (argc > 1 && std::strcmp(argv[1], "button") == 0) {
        auto *button = new QPushButton(QStringLiteral("Vorschau"), &window);
        button->setGeometry(72, 0, 65, 25);
    }
    window.show();
    return app.exec();
}
