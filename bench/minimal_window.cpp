// The yardstick for start-up: a Qt Widgets program that maps one window.
#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    window.resize(211, 57);
    window.show();
    return app.exec();
}
