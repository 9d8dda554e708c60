#pragma once
// A save-file dialog, set up by its owner before each use and run modally.
// It sits in the window definition as a widget that is never shown.
#include <QWidget>

enum TOpenOption {
    ofOverwritePrompt = 0x1, // ask before replacing an existing file
    ofHideReadOnly = 0x2,    // no read-only check box (Qt's dialog never has one)
    ofCreatePrompt = 0x4,    // ask before creating a file that does not exist yet
    ofShareAware = 0x8,      // no warning about files held open elsewhere (none here)
    ofEnableSizing = 0x10,   // the user may resize the dialog
};
Q_DECLARE_FLAGS(TOpenOptions, TOpenOption)
Q_DECLARE_OPERATORS_FOR_FLAGS(TOpenOptions)

class TSaveDialog : public QWidget {
    Q_OBJECT
public:
    explicit TSaveDialog(QWidget *parent = nullptr);

    void setOptions(TOpenOptions options) { m_options = options; }
    void setInitialDir(const QString &dir) { m_initialDir = dir; }
    void setFileName(const QString &name) { m_fileName = name; }
    // "label|pattern|label|pattern…"
    void setFilter(const QString &filter) { m_filter = filter; }
    void setDefaultExt(const QString &ext) { m_defaultExt = ext; }
    QString FileName() const { return m_fileName; }

    // True when the user confirmed a file; FileName() is then its full path.
    bool Execute();

private:
    TOpenOptions m_options;
    QString m_initialDir, m_fileName, m_filter, m_defaultExt;
};

// The user's pictures folder (XDG), or the home folder when there is none.
QString PicturesFolder();
