/*
 * Runs a modal save dialog and keeps the chosen name. Execute builds a fresh SaveFileDialog from
 * the members set beforehand and blocks until it closes; accept() may put a question first and
 * refuse to close. m_fileName is both the suggestion and the result, so the next Execute starts
 * from the last accepted name, and a cancelled one leaves it alone.
 */
#include "TSaveDialog.h"
#include "Dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimer>

namespace {

class SaveFileDialog : public QFileDialog {
public:
    bool createPrompt = false;

    void accept() override
    {
        const QString file = selectedFiles().value(0);
        if (createPrompt && !file.isEmpty() && !QFileInfo::exists(file)) {
            QMessageBox question(QMessageBox::Question, windowTitle(),
                                 QStringLiteral("%1\nDiese Datei ist nicht vorhanden.\nSoll die Datei erstellt werden?")
                                     .arg(QDir::toNativeSeparators(file)),
                                 QMessageBox::Yes | QMessageBox::No, this);
            question.setDefaultButton(QMessageBox::Yes);
            MakeModalInFront(question);
            if (question.exec() != QMessageBox::Yes)
                return; // the dialog stays open
        }
        QFileDialog::accept();
    }
};

// "Bilder|*.png;*.bmp" becomes "Bilder (*.png *.bmp)", the form Qt expects. A label that already
// holds its pattern in brackets stays as it is, and a last part without a partner is dropped.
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
    // An explicit hide keeps this child widget from appearing when its parent is shown.
    hide();
}

bool TSaveDialog::Execute()
{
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
    // Comes after setDirectory, so that a full path in m_fileName wins over m_initialDir.
    dialog.selectFile(m_fileName);
    MakeModalInFront(dialog);
    // Fires when exec() runs its event loop, so receivers get a dialog that is already shown; the
    // pointer is good only until Execute returns.
    QTimer::singleShot(0, this, [this, &dialog] { emit DialogShown(&dialog); });
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    m_fileName = dialog.selectedFiles().constFirst();
    return true;
}

QString PicturesFolder()
{
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir())
        return pictures;
    return QDir::homePath();
}
