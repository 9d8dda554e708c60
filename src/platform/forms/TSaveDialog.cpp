#include "forms/TSaveDialog.h"
#include "forms/Dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <pwd.h>

namespace {

// Qt's file dialog keeps its folder, history and view in the user's settings
// and hands them to the next dialog and the next run. Ours keeps nothing: the
// only settings there are go where nothing can be read or stored.
void forgetDialogSettings()
{
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null"));
}

// "~" and "~user" at the start of a name stand for a home folder.
QString withHome(const QString &name)
{
    if (!name.startsWith(QLatin1Char('~')))
        return name;
    const qsizetype slash = name.indexOf(QLatin1Char('/'));
    const QString user = name.mid(1, slash < 0 ? -1 : slash - 1);
    QString home;
    if (user.isEmpty()) {
        home = QDir::homePath();
    } else if (const passwd *pw = ::getpwnam(user.toLocal8Bit().constData())) {
        home = QFile::decodeName(pw->pw_dir);
    } else {
        return name;
    }
    return slash < 0 ? home : home + name.mid(slash);
}

class SaveFileDialog : public QFileDialog {
public:
    bool createPrompt = false;
    QString chosen; // the one file the user named, once accepted

    void accept() override
    {
        auto *edit = findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        const QString typed = edit ? edit->text() : QString();
        if (typed.isEmpty()) {
            // The button then opens a folder chosen in the list.
            const QStringList selected = selectedFiles();
            if (selected.size() == 1 && QFileInfo(selected.first()).isDir())
                setDirectory(selected.first());
            return;
        }
        const QString file = namedFile(typed);
        if (QFileInfo(file).isDir()) {
            setDirectory(file);
            return;
        }
        if (createPrompt && !QFileInfo::exists(file)) {
            QMessageBox question(QMessageBox::Question, windowTitle(), QString(), QMessageBox::Yes | QMessageBox::No,
                                 this);
            question.setText(FitWordsToScreen(
                QStringLiteral("%1\nDiese Datei ist nicht vorhanden.\nSoll die Datei erstellt werden?")
                    .arg(QDir::toNativeSeparators(file)),
                question));
            question.setDefaultButton(QMessageBox::Yes);
            MakeModalInFront(question);
            if (question.exec() != QMessageBox::Yes)
                return; // the dialog stays open
        }
        chosen = file;
        QDialog::accept(); // not Qt's accept, which reads the name once more its own way
    }

private:
    // Whatever the user typed is one name, quotes and all: Qt's own dialog reads
    // quoted text as a list of names, and may then pick a file the user never named.
    QString namedFile(const QString &typed) const
    {
        const QDir folder = directory();
        QString name = typed;
        if (QDir::isRelativePath(name) && !QFileInfo::exists(folder.filePath(name)))
            name = withHome(name);
        QString path = folder.absoluteFilePath(name);
        const QString suffix = suffixOfFilter();
        if (!suffix.isEmpty() && !QFileInfo(path).isDir() && !QFileInfo(path).fileName().contains(QLatin1Char('.')))
            path += QLatin1Char('.') + suffix;
        return path;
    }

    // What a name without an extension gets: the chosen file type's extension
    // where it has a plain one ("*.png"), else the default one; none without a
    // default.
    QString suffixOfFilter() const
    {
        if (defaultSuffix().isEmpty())
            return {};
        static const QRegularExpression plain(QStringLiteral("\\(\\*\\.(\\w+)[ ;)]"));
        const QRegularExpressionMatch m = plain.match(selectedNameFilter());
        return m.hasMatch() ? m.captured(1) : defaultSuffix();
    }
};

QStringList nameFilters(const QString &filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList result;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        const QString label = parts[i];
        const QString pattern = QString(parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' '));
        result << (label.contains(QLatin1Char('(') + pattern + QLatin1Char(')'))
                       ? label : QStringLiteral("%1 (%2)").arg(label, pattern));
    }
    return result;
}

} // namespace

TSaveDialog::TSaveDialog(QWidget *parent) : QWidget(parent)
{
    hide();
}

bool TSaveDialog::Execute()
{
    forgetDialogSettings();
    SaveFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !(m_options & ofOverwritePrompt));
    dialog.createPrompt = bool(m_options & ofCreatePrompt);
    dialog.setSizeGripEnabled(bool(m_options & ofEnableSizing));
    dialog.setNameFilters(nameFilters(m_filter));
    dialog.setDefaultSuffix(m_defaultExt);
    if (!m_initialDir.isEmpty())
        dialog.setDirectory(m_initialDir);
    dialog.selectFile(m_fileName);
    MakeModalInFront(dialog);
    // Only a file that the user named, and only one, is ever handed on.
    if (dialog.exec() != QDialog::Accepted || dialog.chosen.isEmpty())
        return false;
    m_fileName = dialog.chosen;
    return true;
}

QString PicturesFolder()
{
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir())
        return pictures;
    return QDir::homePath();
}
