#pragma once
// Writing a file in the place of another, or anew, so that a failed or killed
// write loses nothing. Both picture formats are written through it.
#include <QByteArray>
#include <QString>

// The bytes of a file, handed over piece by piece: a large file need never be
// whole in memory, and a file written in place can have its end written first.
class FileContent {
public:
    virtual ~FileContent() = default;
    virtual qint64 size() const = 0;
    // Writes the file's bytes [from, to) at the descriptor's position; false with errno.
    virtual bool write(int fd, qint64 from, qint64 to) = 0;
};

// A file made whole before it is written.
class BytesContent : public FileContent {
public:
    explicit BytesContent(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    qint64 size() const override { return m_bytes.size(); }
    bool write(int fd, qint64 from, qint64 to) override;

private:
    QByteArray m_bytes;
};

// Writes the content to the named file.
// Writes the file beside the target, unnamed where the filesystem allows, and
// then puts it in the target's place, so that a failed or killed write leaves
// an existing file as it was and no partial file behind. The old file's owner,
// group and mode go to the new one. Symbolic links are followed, except
// someone else's link in a sticky folder that everyone may write (/tmp).
// Written in place instead where replacing would lose something or is not ours
// to do: a file with more than one name or an access list, a file whose owner
// or group the new one could not get, someone else's file in a sticky folder,
// a file we may write in a folder we may not. The space is reserved before the
// first old byte is overwritten, so a full disk leaves the old file as it was;
// a write killed while it overwrites leaves the new bytes up to that point and
// the old ones after them.
// Throws Exception "Datei <path> kann nicht erstellt werden" when the file
// cannot be created or another program holds it locked (flock), "Stream-Write-Fehler"
// when the disk is full or writing stops part-way.
void ReplaceFile(const QString &path, FileContent &content);
