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

// The platform's texts, word for word.
namespace msg {
inline const QString ClipboardOpen = QStringLiteral("Zwischenablage kann nicht geöffnet werden");
inline const QString ClipboardFormat = QStringLiteral("Format der Zwischenablage wird nicht unterstützt");
inline const QString FileCreate = QStringLiteral("Datei %1 kann nicht erstellt werden");
inline const QString StreamWrite = QStringLiteral("Stream-Write-Fehler");
inline const QString OutOfResources = QStringLiteral("Systemressourcen erschöpft.");
inline const QString InvalidFloatOp = QStringLiteral("Ungültige Gleitkommaoperation");
} // namespace msg
