#pragma once
// A failing platform operation throws an Exception carrying the German text the
// user sees; the guard around every handler shows it and the program goes on.
#include <QString>
#include <exception>

class Exception : public std::exception {
public:
    explicit Exception(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    const QString &Message() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// What the user reads for these errors, word for word.
namespace msg {
inline const QString ClipboardOpen = QStringLiteral("Zwischenablage kann nicht geöffnet werden");
inline const QString ClipboardFormat = QStringLiteral("Format der Zwischenablage wird nicht unterstützt");
inline const QString FileCreate = QStringLiteral("Datei %1 kann nicht erstellt werden");
inline const QString StreamWrite = QStringLiteral("Stream-Write-Fehler");
inline const QString OutOfResources = QStringLiteral("Systemressourcen erschöpft.");
inline const QString InvalidFloatOp = QStringLiteral("Ungültige Gleitkommaoperation");

// Ours: why there is no way to the screen, said at start-up.
inline const QString ScreenNoAccess = QStringLiteral(
    "Kachelfang läuft unter Wayland (XWayland) und findet keinen Weg, den Bildschirm zu lesen: Weder das "
    "Desktop-Portal für Bildschirmfotos noch der Wayland-Compositor selbst (wlr-screencopy) antworten. "
    "Aufnahmen sind so nicht möglich.\nBitte installieren Sie xdg-desktop-portal mit dem Portal Ihrer "
    "Desktop-Umgebung (xdg-desktop-portal-gnome, xdg-desktop-portal-kde oder xdg-desktop-portal-wlr).");
// KACHELFANG_SCREEN names a way (%1: its value) that does not exist, or that this session does not offer.
inline const QString ScreenWayUnknown = QStringLiteral(
    "KACHELFANG_SCREEN=%1 nennt keinen Weg zum Bildschirm. Möglich sind x11, screencopy und portal.");
inline const QString ScreenWayMissing = QStringLiteral(
    "KACHELFANG_SCREEN=%1 nennt einen Weg zum Bildschirm, den diese Sitzung nicht bietet.");

// Ours: why a Wayland desktop gave no picture of the screen.
inline const QString ScreenNoPortal = QStringLiteral(
    "Der Bildschirm kann nicht aufgenommen werden: Unter Wayland liest Kachelfang den Bildschirm über das "
    "Desktop-Portal für Bildschirmfotos, und es antwortet nicht. Bitte installieren Sie xdg-desktop-portal mit "
    "dem Portal Ihrer Desktop-Umgebung (xdg-desktop-portal-gnome, xdg-desktop-portal-kde oder "
    "xdg-desktop-portal-wlr) und versuchen Sie es erneut.");
inline const QString ScreenRefused = QStringLiteral(
    "Der Bildschirm kann nicht aufgenommen werden: Die Desktop-Umgebung hat Kachelfang die Bildschirmaufnahme "
    "nicht erlaubt. Erlauben Sie Kachelfang in den Datenschutz- oder App-Einstellungen Ihrer Desktop-Umgebung, "
    "Bildschirmfotos aufzunehmen, oder beantworten Sie die Frage, die beim Start von Kachelfang erscheint, mit "
    "\"Erlauben\". Dann versuchen Sie es erneut.");
inline const QString ScreenNoAnswer = QStringLiteral(
    "Der Bildschirm kann nicht aufgenommen werden: Das Desktop-Portal hat nicht rechtzeitig geantwortet.");
inline const QString ScreenUnreadable = QStringLiteral(
    "Der Bildschirm kann nicht aufgenommen werden: Das Bild des Desktop-Portals ist nicht lesbar.");
inline const QString ScreenNoFrame = QStringLiteral(
    "Der Bildschirm kann nicht aufgenommen werden: Der Wayland-Compositor hat kein Bild geliefert.");
} // namespace msg
