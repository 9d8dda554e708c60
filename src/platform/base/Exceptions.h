#pragma once
// A failing platform operation throws an Exception carrying the German text the
// user sees; the guard around every handler shows it and the program goes on.
#include <QString>
#include <exception>
#include <functional>

class Exception : public std::exception {
public:
    explicit Exception(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    // An error the program can mend once the user agrees: the message ends in
    // a yes/no question, and on "Ja" the guard runs the remedy; an error the
    // remedy throws is shown in turn.
    Exception(QString message, std::function<void()> remedy) : Exception(std::move(message))
    {
        m_remedy = std::move(remedy);
    }
    const QString &Message() const { return m_message; }
    const std::function<void()> &Remedy() const { return m_remedy; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
    std::function<void()> m_remedy;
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
    "KACHELFANG_SCREEN=%1 nennt keinen Weg zum Bildschirm. Möglich sind x11, screencopy, kwin und portal.");
inline const QString ScreenWayMissing = QStringLiteral(
    "KACHELFANG_SCREEN=%1 nennt einen Weg zum Bildschirm, den diese Sitzung nicht bietet.");

// Ours: why a Wayland desktop gave no picture of the screen.
inline const QString ScreenNoPortal = QStringLiteral(
    "Der Bildschirm kann nicht aufgenommen werden: Unter Wayland liest Kachelfang den Bildschirm über das "
    "Desktop-Portal für Bildschirmfotos, und es antwortet nicht. Bitte installieren Sie xdg-desktop-portal mit "
    "dem Portal Ihrer Desktop-Umgebung (xdg-desktop-portal-gnome, xdg-desktop-portal-kde oder "
    "xdg-desktop-portal-wlr) und versuchen Sie es erneut.");
// The portal said no (2) or gave up (1) and named no reason we could find.
inline const QString ScreenRefused = QStringLiteral(
    "Der Bildschirm kann nicht aufgenommen werden: Das Desktop-Portal hat die Aufnahme abgelehnt und keinen "
    "Grund genannt.");
inline const QString ScreenCancelled = QStringLiteral(
    "Der Bildschirm kann nicht aufgenommen werden: Das Desktop-Portal hat die Aufnahme abgebrochen und keinen "
    "Grund genannt.");
// The desktop has stored "no" for screenshots of programs outside a sandbox.
inline const QString ScreenDenied = QStringLiteral(
    "Der Bildschirm kann nicht aufgenommen werden: Ihre Desktop-Umgebung hat sich gemerkt, dass Programme keine "
    "Bildschirmfotos aufnehmen dürfen, und fragt nicht wieder danach.\n\n"
    "Soll sie noch einmal fragen? Erlauben Sie es dann und nehmen Sie das Bild neu auf.");
// No answer in time, and nothing stored: a question of the desktop may have
// expired. GNOME 43 leaves an expired question on screen, takes no answer to
// it any more, and asks nothing new while it is shown.
inline const QString ScreenUnanswered = QStringLiteral(
    "Der Bildschirm kann nicht aufgenommen werden: Das Desktop-Portal hat nicht rechtzeitig geantwortet. Falls "
    "Ihre Desktop-Umgebung gefragt hat, ob Programme Bildschirmfotos aufnehmen dürfen: Diese Frage ist "
    "abgelaufen, eine Antwort darauf zählt nicht mehr. Schließen Sie sie, falls sie noch zu sehen ist.\n\n"
    "Soll die Desktop-Umgebung noch einmal fragen? Erlauben Sie es dann und nehmen Sie das Bild neu auf.");
// The portal gave up (1), and the folder it saves its pictures in (%1) is missing or not writable.
inline const QString ScreenPicturesMissing = QStringLiteral(
    "Der Bildschirm kann nicht aufgenommen werden: Das Desktop-Portal hat die Aufnahme abgebrochen, denn der "
    "Ordner „%1“ fehlt, in dem es seine Bilder ablegt.\n\n"
    "Soll Kachelfang den Ordner anlegen? Nehmen Sie das Bild danach neu auf.");
inline const QString ScreenPicturesReadOnly = QStringLiteral(
    "Der Bildschirm kann nicht aufgenommen werden: Das Desktop-Portal hat die Aufnahme abgebrochen, denn es darf "
    "im Ordner „%1“ nicht schreiben, in dem es seine Bilder ablegt. Geben Sie sich dort Schreibrecht und "
    "versuchen Sie es erneut.");
// What a remedy may meet.
inline const QString FolderCreate = QStringLiteral("Der Ordner „%1“ kann nicht angelegt werden.");
inline const QString PermissionKept = QStringLiteral(
    "Kachelfang kann die gemerkte Antwort Ihrer Desktop-Umgebung nicht löschen: Ihr Speicher für Erlaubnisse "
    "antwortet nicht.");
inline const QString ScreenNoAnswer = QStringLiteral(
    "Der Bildschirm kann nicht aufgenommen werden: Das Desktop-Portal hat nicht rechtzeitig geantwortet.");
inline const QString ScreenUnreadable = QStringLiteral(
    "Der Bildschirm kann nicht aufgenommen werden: Das Bild des Desktop-Portals ist nicht lesbar.");
inline const QString ScreenNoFrame = QStringLiteral(
    "Der Bildschirm kann nicht aufgenommen werden: Der Wayland-Compositor hat kein Bild geliefert.");
} // namespace msg
