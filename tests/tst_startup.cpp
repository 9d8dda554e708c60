// The windows as start-up leaves them, their design, help and countdown reset,
// what closing does, and the error display around every handler.
#include "Startup.h"
#include "forms/Dialogs.h"
#include "base/Exceptions.h"
#include "forms/TSaveDialog.h"
#include "TestSupport.h"
#include "base/X11.h"

#include <QSignalSpy>
#include <algorithm>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

namespace {

// Compared character by character with the box text, so the doubled full stop, the runs of blanks
// and the carriage returns used as line breaks all count.
const QString helpText = QStringLiteral(
    "Ziehen Sie die beiden Markierungen an die Stelle, die den Rechtecksauschnitt links oben und rechts unten "
    "markieren. Bei Klick auf \"Vorschau\" wird das Bild in die Zwischenablage kopiert und eine Vorschau gezeigt. "
    "Sie können den Vorgang mit \"Zurück\" beliebig oft wiederholen oder das Bild in die Zwischenablage kopieren "
    "und das Programm beenden..\r\rDas Bild können Sie dann beispielsweise in \"Word\" kopieren oder mit \"Paint\" "
    "bearbeiten und in eine anderes Format (zum Beispiel \".bmp [ca. 1 MB] -> .jpg [ca. 15KB\"]) komprimieren.\r\r"
    "Achtung: Die Vorschau hat dasselbe Aussehen wie Ihr Bildschirm.\r                Links oben sehen Sie aber "
    "den Titel \"Vorschau\" und das Menu\r                \"Datei\" und \"Zurück\".");

// The data tables name the windows by text, which is looked up here when the row runs. A name
// other than the first three gives Form4.
TForm *form(const QString &name)
{
    if (name == QLatin1String("Form1")) return Form1;
    if (name == QLatin1String("Form2")) return Form2;
    if (name == QLatin1String("Form3")) return Form3;
    return Form4;
}

} // namespace

// A window whose only handler fails, to show what the user then sees.
class FailingForm : public TForm {
    Q_OBJECT
public:
    // Belongs to the content widget, which the window in turn owns through setCentralWidget, so
    // nothing deletes it by hand.
    TButton *button;
    // What the button's handler runs. A test sets it before clicking, since calling an empty
    // std::function throws std::bad_function_call, and may exchange it between clicks.
    std::function<void()> failure;
    // Binds the button's click to the handler of that name, and events of the window as given.
    explicit FailingForm(const QString &handler, const char *formEvent = nullptr, const QString &formHandler = {})
    {
        // The object names of window and button matter: the message about an unresolved handler
        // starts with them, as in "Button1.OnClick".
        setObjectName(QStringLiteral("FailingForm"));
        auto *content = new QWidget;
        button = new TButton(content);
        button->setObjectName(QStringLiteral("Button1"));
        // The binding is just a name in a property here; Loaded() looks it up later, so a wrong
        // name does no harm in the constructor.
        button->setProperty("OnClick", handler);
        setCentralWidget(content);
        if (formEvent)
            setProperty(formEvent, formHandler);
    }
    void Button1Click(TObject *) { failure(); }
    // A method of the right shape that the form does not list as a handler.
    void Unlisted(TObject *) {}
    // Lists Button1Click and leaves out Unlisted on purpose, so that a test can bind to a method
    // which exists but cannot be found by name.
    HANDLERS(Button1Click)
};

// The slots run in the order declared, on one set of windows. windowsAtStart and its neighbours
// rely on the untouched start state and so come first; later cases that move, resize or hide
// windows bring them back, often through Zurck1Click, which shows the control window and both
// markers again.
class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void windowsAtStart_data();
    void windowsAtStart();
    void controlWindowInFrontWithFocus();
    void tabOrderAndKeys();
    void buttonsOverlap_data();
    void buttonsOverlap();
    void design();
    void boundsReadBackAlsoWhileHidden();
    void markerConstraints_data();
    void markerConstraints();
    void helpResetsCountdown_data();
    void helpResetsCountdown();
    void boxesInFrontAndCentred_data();
    void boxesInFrontAndCentred();
    void closingMarkerOnlyHidesIt();
    void closingPreviewGoesBackToMarking();
    void titleRule_data();
    void titleRule();
    void errorDisplay_data();
    void errorDisplay();
    void everyBindingResolves();
    void missingHandlerFailsLoudly_data();
    void missingHandlerFailsLoudly();
    void qtTextsAreGerman();
};

void TestStartup::initTestCase()
{
    CreateForms();
    QVERIFY(Form1 && Form2 && Form3 && Form4);
    QCOMPARE(Application->MainForm(), Form1);
    // Before the loop starts the control window is still hidden.
    QVERIFY(!Form1->isVisible());
    Application->ShowMainForm();
    QVERIFY(QTest::qWaitForWindowActive(Form1, kt::WaitTimeoutMs));
    // The cases compare Qt's coordinates with those of the X server number by number, which works
    // only if one logical pixel is one device pixel.
    QCOMPARE(QGuiApplication::primaryScreen()->devicePixelRatio(), 1.0);
}

// The rectangles are outer bounds, frame included. Marker widths come from kt::markerWidth()
// because the window manager may need more room for the title than the designed 112 pixels.
void TestStartup::windowsAtStart_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("bounds");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("onTop");
    QTest::newRow("control window") << "Form1" << "Screenshot" << QRect(314, 279, 211, 57) << true << true;
    QTest::newRow("top-left marker") << "Form2" << "Links oben" << QRect(217, 252, kt::markerWidth(), 27) << true << true;
    QTest::newRow("bottom-right marker") << "Form3" << "rechts unten" << QRect(379, 334, kt::markerWidth(), 27) << true << true;
    QTest::newRow("preview") << "Form4" << "Vorschau" << QRect(148, 171, 544, 374) << false << false;
}

void TestStartup::windowsAtStart()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QRect, bounds);
    QFETCH(bool, visible);
    QFETCH(bool, onTop);
    TForm *f = form(name);
    QCOMPARE(f->windowTitle(), caption);
    // The form's own idea of its bounds comes first; for visible windows the same rectangle is
    // then asked of the X server below.
    QCOMPARE(QRect(f->Left(), f->Top(), f->Width(), f->Height()), bounds);
    QCOMPARE(f->isVisible(), visible);
    QCOMPARE(bool(f->windowFlags() & Qt::WindowStaysOnTopHint), onTop);
    if (visible) {
        // as the window manager and every other program see it
        const xcb_window_t w = xcb_window_t(f->winId());
        // The window manager places and frames a window asynchronously, so the server's answer is
        // polled until it agrees.
        QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(w), bounds, kt::WaitTimeoutMs);
        QVERIFY(kt::xViewable(w));
        if (onTop)
            QVERIFY(kt::xCardinals(w, "_NET_WM_STATE", "ATOM").contains(x11::atom("_NET_WM_STATE_ABOVE")));
    }
    QCOMPARE(Form1->BTimer->Caption(), QStringLiteral("Timer"));
    // Interval 0 is the stopped state of the countdown; it goes with the caption "Timer".
    QCOMPARE(Form1->Timer1->Interval(), 0u);
}

void TestStartup::controlWindowInFrontWithFocus()
{
    // The list runs from the bottom window to the top one, so a higher index means further in
    // front.
    const QList<xcb_window_t> stack = kt::xStacking();
    const auto rank = [&](TForm *f) { return stack.indexOf(xcb_window_t(f->winId())); };
    // indexOf gives -1 for a window that is not listed. Without this check a missing Form2 would
    // still rank below Form3 and the comparison would pass.
    QVERIFY(rank(Form2) >= 0 && rank(Form3) >= 0);
    QVERIFY(rank(Form1) > rank(Form3));
    QVERIFY(rank(Form3) > rank(Form2));
    QTRY_COMPARE_WITH_TIMEOUT(kt::xActiveWindow(), xcb_window_t(Form1->winId()), kt::WaitTimeoutMs);
    QCOMPARE(QApplication::focusWidget(), Form1->Bvorschau);
    // No tick comes, however long we wait: the timer is stopped.
    QVERIFY(!kt::ticking(Form1->Timer1));
}

void TestStartup::tabOrderAndKeys()
{
    Form1->Bvorschau->setFocus();
    // The list starts after Bvorschau, which has the focus, and ends with it: four presses of Tab
    // make one full round.
    const QList<QWidget *> order{Form1->Button2, Form1->Button4, Form1->BTimer, Form1->Bvorschau};
    for (QWidget *next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
    // Enter and Space trigger the focused button.
    Form1->Button4->setFocus();
    // Both keys are tried on the "?" button because its help box gives visible proof that the
    // handler ran.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
        const kt::Box box = kt::answerBox([&] { QTest::keyClick(Form1->Button4, key); });
        QVERIFY2(box.seen, "the focused button ran its handler");
        QCOMPARE(box.text, helpText);
    }
    Form1->Bvorschau->setFocus();
}

// The columns follow from the geometry checked in design(): Markierungen covers 0 to 74, Vorschau
// 72 to 136, Timer 136 to 176 and "?" 174 to 202. Each pair of rows probes the last column of a
// covering button and the neighbouring column where the covered one shows.
void TestStartup::buttonsOverlap_data()
{
    QTest::addColumn<int>("x");
    QTest::addColumn<QString>("button");
    QTest::newRow("Markierungen covers Vorschau's first columns") << 74 << "Button2";
    QTest::newRow("Vorschau just after") << 75 << "Bvorschau";
    QTest::newRow("Timer covers Vorschau's last column") << 136 << "BTimer";
    QTest::newRow("Vorschau before it") << 135 << "Bvorschau";
    QTest::newRow("Timer covers the first columns of ?") << 176 << "BTimer";
    QTest::newRow("? just after") << 177 << "Button4";
}

void TestStartup::buttonsOverlap()
{
    QFETCH(int, x);
    QFETCH(QString, button);
    QWidget *content = Form1->Bvorschau->parentWidget();
    // childAt returns the topmost child at the point, which is the button that a mouse click there
    // would reach. y = 10 lies within the 25 pixel height of all four.
    QWidget *hit = content->childAt(x, 10);
    QVERIFY(hit);
    QCOMPARE(hit->objectName(), button);
}

void TestStartup::design()
{
    // Control window: buttons as designed, scroll bars off, timer stopped.
    const QList<TButton *> buttons{Form1->Bvorschau, Form1->Button2, Form1->Button4, Form1->BTimer};
    // The three lists run in parallel: entry i describes the same button in each.
    const QList<QRect> geometry{{72, 0, 65, 25}, {0, 0, 75, 25}, {174, 0, 29, 25}, {136, 0, 41, 25}};
    const QStringList captions{"Vorschau", "Markierungen", "?", "Timer"};
    for (int i = 0; i < buttons.size(); ++i) {
        QCOMPARE(buttons[i]->geometry(), geometry[i]);
        QCOMPARE(buttons[i]->Caption(), captions[i]);
    }
    auto *client = qobject_cast<QScrollArea *>(Form1->centralWidget());
    QVERIFY(client);
    QCOMPARE(client->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(client->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(!Form1->Timer1->isVisible());
    for (TForm *f : {static_cast<TForm *>(Form1), static_cast<TForm *>(Form2), static_cast<TForm *>(Form3),
                     static_cast<TForm *>(Form4)})
        QCOMPARE(f->font().pixelSize(), 11);

    // Markers: no border icons (the Motif hints carry no close, minimize or maximize function).
    for (TForm *marker : {static_cast<TForm *>(Form2), static_cast<TForm *>(Form3)}) {
        const Qt::WindowFlags flags = marker->windowFlags();
        QVERIFY(flags & Qt::CustomizeWindowHint);
        QVERIFY(!(flags & (Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint
                           | Qt::WindowMaximizeButtonHint | Qt::WindowSystemMenuHint)));
        // Read from the server, since these hints are what the window manager goes by; the Qt
        // flags above are merely the request.
        const QList<uint32_t> motif = kt::xCardinals(xcb_window_t(marker->winId()), "_MOTIF_WM_HINTS", "_MOTIF_WM_HINTS");
        // Word 0 holds the flags, with bit 0 telling that word 1, the allowed functions, is filled
        // in. The size is checked before the words are indexed.
        QVERIFY(motif.size() >= 3);
        const uint32_t functions = motif[0] & 1 ? motif[1] : 1;
        QCOMPARE(functions & (0x08 | 0x10 | 0x20), 0u); // minimize, maximize, close
    }

    // Preview: red client area, scroll bars possible, the menu tree, Image1.
    auto *preview = qobject_cast<QScrollArea *>(Form4->centralWidget());
    QVERIFY(preview);
    // The viewport shows wherever the inner widget does not reach, so both have to be red for the
    // background to look uniform.
    QCOMPARE(preview->viewport()->palette().color(QPalette::Window), QColor(Qt::red));
    QCOMPARE(preview->widget()->palette().color(QPalette::Window), QColor(Qt::red));
    QCOMPARE(preview->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(Form4->Image1->geometry(), QRect(32, 32, 145, 209));
    QCOMPARE(Form4->Image1->property("AutoSize").toBool(), true);
    QVERIFY(!Form4->Image1->HasPicture());

    // The menus are flattened into one list, with items indented by two blanks and separators
    // written as "---". One comparison then checks texts, nesting and order together.
    QStringList tree;
    for (QAction *top : Form4->MainMenu1->actions()) {
        tree << top->text();
        for (QAction *item : top->menu()->actions())
            tree << QStringLiteral("  ") + (item->isSeparator() ? QStringLiteral("---") : item->text());
    }
    QCOMPARE(tree, (QStringList{"Datei", "  Zurück zur Aufnahme", "  Bild in die Zwischenablage und beenden",
                                "  Speichern", "  ---", "  Beenden", "Bearbeiten", "  Größe verändern",
                                "  Ursprüngliches Bild"}));
    // No action may have a shortcut or a mnemonic; "&" in a text would make the next letter an
    // access key.
    for (QAction *item : Form4->findChildren<QAction *>()) {
        QVERIFY(item->isEnabled() && item->isVisible());
        QVERIFY(item->shortcut().isEmpty());
        QVERIFY(!item->text().contains(QLatin1Char('&')));
    }
}

void TestStartup::boundsReadBackAlsoWhileHidden()
{
    // Hidden is the precondition: there is no window manager to confirm a change, yet the values
    // set have to read back at once.
    QVERIFY(!Form4->isVisible());
    Form4->setLeft(100);
    Form4->setTop(90);
    Form4->setWidth(400);
    Form4->setHeight(300);
    QCOMPARE(QRect(Form4->Left(), Form4->Top(), Form4->Width(), Form4->Height()), QRect(100, 90, 400, 300));
    // Puts the start bounds of the preview back for the cases that follow.
    Form4->setLeft(148);
    Form4->setTop(171);
    Form4->setWidth(544);
    Form4->setHeight(374);
    QCOMPARE(QRect(Form4->Left(), Form4->Top(), Form4->Width(), Form4->Height()), QRect(148, 171, 544, 374));

    const int left = Form3->Left();
    Form3->Hide();
    // let go of by the window manager, and all it said on the way heard
    QTRY_VERIFY_WITH_TIMEOUT(!kt::xViewable(xcb_window_t(Form3->winId())), kt::WaitTimeoutMs);
    QVERIFY(kt::xSettled(xcb_window_t(Form3->winId())));
    // Moved while off the screen; the new position has to read back now and be the one the window
    // manager uses when the window is shown again.
    Form3->setLeft(left - 100);
    QCOMPARE(Form3->Left(), left - 100);
    Form3->Show();
    QTRY_VERIFY_WITH_TIMEOUT(kt::xViewable({Form3}), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(xcb_window_t(Form3->winId())).left(), left - 100, kt::WaitTimeoutMs);
    Form3->setLeft(left);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(xcb_window_t(Form3->winId())).left(), left, kt::WaitTimeoutMs);
    Form1->Show();
}

// "asked" is what the test sets and "expected" what must read back: sizes outside the limits are
// clamped on each side, while 100 x 40 lies within them and stays as it is.
void TestStartup::markerConstraints_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("asked");
    QTest::addColumn<QSize>("expected");
    // A client height of 0 is impossible in X: with openbox's 25 pixels of frame
    // the smallest outer height is 26.
    // At their largest as wide as at start (desktop/TitleBars.h).
    QTest::newRow("Form2 at its largest") << "Form2" << QSize(500, 500) << QSize(kt::markerWidth(), 56);
    QTest::newRow("Form2 at its smallest") << "Form2" << QSize(1, 1) << QSize(90, 26);
    QTest::newRow("Form2 in between") << "Form2" << QSize(100, 40) << QSize(100, 40);
    QTest::newRow("Form3 at its largest") << "Form3" << QSize(500, 500) << QSize(kt::markerWidth(), 55);
    QTest::newRow("Form3 at its smallest") << "Form3" << QSize(89, 24) << QSize(90, 26);
}

void TestStartup::markerConstraints()
{
    QFETCH(QString, name);
    QFETCH(QSize, asked);
    QFETCH(QSize, expected);
    TForm *marker = form(name);
    const QMargins m = marker->FrameMargins();
    // Fixes the frame the numbers below rely on: 1 + 1 = 2 pixels in width and 20 + 5 = 25 in
    // height.
    QCOMPARE(m, QMargins(1, 20, 1, 5));
    // At least one row of client area has to remain, so the least outer height is 20 + 5 + 1 = 26.
    expected.setHeight(qMax(expected.height(), m.top() + m.bottom() + 1));
    marker->setWidth(asked.width());
    marker->setHeight(asked.height());
    QCOMPARE(QSize(marker->Width(), marker->Height()), expected);
    // The window manager enforces the same limits when the user drags the frame.
    const QList<uint32_t> hints = kt::xCardinals(xcb_window_t(marker->winId()), "WM_NORMAL_HINTS", "WM_SIZE_HINTS");
    // In WM_NORMAL_HINTS words 5 and 6 hold the minimum width and height, words 7 and 8 the
    // maximum. Nine words therefore have to be there.
    QVERIFY(hints.size() >= 9);
    const int maxHeight = name == QLatin1String("Form2") ? 56 : 55;
    // The hints speak of the client area, so the frame is added to get outer sizes: a minimum
    // width of 88 in the hint stands for 90 outside.
    QCOMPARE(QSize(int(hints[5]) + 2, int(hints[6]) + 25), QSize(90, 26));          // minimum
    QCOMPARE(QSize(int(hints[7]) + 2, int(hints[8]) + 25), QSize(kt::markerWidth(), maxHeight)); // maximum
    // Back to the designed size while hidden; shown again, it comes up at that size.
    marker->Hide();
    QTRY_VERIFY_WITH_TIMEOUT(!kt::xViewable(xcb_window_t(marker->winId())), kt::WaitTimeoutMs);
    // the window manager has let go of it, and we have heard all it said before
    QVERIFY(kt::xSettled(xcb_window_t(marker->winId())));
    marker->setWidth(112);
    marker->setHeight(27);
    QCOMPARE(QSize(marker->Width(), marker->Height()), QSize(112, 27));
    marker->Show();
    QTRY_VERIFY_WITH_TIMEOUT(kt::xViewable({marker}), kt::WaitTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(kt::xFrame(xcb_window_t(marker->winId())).size(), QSize(112, 27), kt::WaitTimeoutMs);
}

// While the countdown runs, the button shows the number instead of "Timer" and the interval is
// 1000. The idle row makes sure that help changes nothing when no countdown is on.
void TestStartup::helpResetsCountdown_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<unsigned>("interval");
    QTest::newRow("idle") << "Timer" << 0u;
    QTest::newRow("counting at 9") << "9" << 1000u;
    QTest::newRow("counting at 25") << "25" << 1000u;
}

void TestStartup::helpResetsCountdown()
{
    QFETCH(QString, caption);
    QFETCH(unsigned, interval);
    // The state of a running countdown is set directly, which spares the test waiting for real
    // ticks.
    Form1->BTimer->setCaption(caption);
    Form1->Timer1->setInterval(interval);
    QString captionWhileOpen;
    // 99 and true are values the checks below reject, so a responder that never ran cannot pass
    // for a reset countdown.
    unsigned intervalWhileOpen = 99;
    bool tickingWhileOpen = true;
    // The box holds up the click until it is answered, so the state during the help is recorded in
    // the responder, before it presses OK. That shows the reset comes before the box, not after
    // it.
    const kt::Box box = kt::answerBox([&] { QTest::mouseClick(Form1->Button4, Qt::LeftButton); },
                                      [&](QWidget *w) {
                                          captionWhileOpen = Form1->BTimer->Caption();
                                          intervalWhileOpen = Form1->Timer1->Interval();
                                          tickingWhileOpen = kt::ticking(Form1->Timer1); // no tick while the help is open
                                          kt::clickButton(QStringLiteral("OK"))(w);
                                      });
    QVERIFY(box.seen);
    QCOMPARE(captionWhileOpen, QStringLiteral("Timer"));
    QCOMPARE(intervalWhileOpen, 0u);
    QVERIFY(!tickingWhileOpen);
    QCOMPARE(box.text, helpText);
    QCOMPARE(box.title, Application->Title());
    QCOMPARE(box.title, QStringLiteral("tst_startup"));
    QCOMPARE(box.icon, int(QMessageBox::NoIcon));
    QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
    // Centred in the available geometry, that is, the screen without panels and docks.
    QCOMPARE(box.frame.center(), QGuiApplication::primaryScreen()->availableGeometry().center());
    QVERIFY(!kt::ticking(Form1->Timer1));
    QCOMPARE(Form1->BTimer->Caption(), QStringLiteral("Timer"));
    // Nothing else changed on the screen.
    QVERIFY(Form1->isVisible() && Form2->isVisible() && Form3->isVisible() && !Form4->isVisible());
}

// "count" is the number of boxes the action brings up; the save dialog adds a question of its own.
// "centred" is false there, so the position of those two is not checked.
void TestStartup::boxesInFrontAndCentred_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("centred");
    QTest::newRow("message box") << "message" << 1 << true;
    QTest::newRow("error box") << "error" << 1 << true;
    QTest::newRow("input box") << "input" << 1 << true;
    QTest::newRow("save dialog and its create question") << "save" << 2 << false;
}

void TestStartup::boxesInFrontAndCentred()
{
    QFETCH(QString, kind);
    QFETCH(int, count);
    QFETCH(bool, centred);
    // the three stay-on-top windows shown and in front of everything else
    Form4->Zurck1Click(nullptr);
    const QList<QWidget *> ours{Form1, Form2, Form3};
    // inFrontOf compares stacking positions, so all three windows must be in the server's list
    // before a box opens.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(ours.begin(), ours.end(), [](QWidget *w) {
        return kt::xStacking().contains(xcb_window_t(w->winId()));
    }), kt::WaitTimeoutMs);
    QTemporaryDir folder;
    // save, folder and dialog are captured by reference in the functions below and therefore have
    // to live until answerBoxes returns.
    TSaveDialog save;
    // A QPointer turns null by itself if the dialog is destroyed before the delayed call uses it.
    QPointer<QWidget> dialog;
    QList<std::function<void(QWidget *)>> responders;
    std::function<void()> action;
    if (kind == QLatin1String("message")) {
        action = [] { ShowMessage(QStringLiteral("Eine Nachricht")); };
    } else if (kind == QLatin1String("error")) {
        action = [] { ShowErrorBox(QStringLiteral("Ein Fehler.")); };
    } else if (kind == QLatin1String("input")) {
        action = [] { InputBox(QStringLiteral("Titel"), QStringLiteral("Frage"), QStringLiteral("100")); };
    } else {
        // With ofCreatePrompt the dialog asks before accepting a file that does not exist. The
        // fresh temporary folder guarantees that neu.bmp is such a file.
        save.setOptions(ofCreatePrompt);
        save.setInitialDir(folder.path());
        action = [&] { save.Execute(); };
        responders << [&](QWidget *w) {
            dialog = w;
            auto *edit = w->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QVERIFY(edit);
            edit->setText(QStringLiteral("neu.bmp"));
            QTest::keyClick(edit, Qt::Key_Return);
        };
        responders << [&](QWidget *question) {
            // "Nein" declines the new file and leaves the save dialog open, so it still has to be
            // closed for Execute() to return.
            kt::clickButton(QStringLiteral("Nein"))(question);
            // The rejection waits for the next turn of the event loop, so that the question can
            // finish closing first. With the dialog as context the call is dropped if the dialog
            // is gone by then.
            QTimer::singleShot(0, dialog, [&] { qobject_cast<QDialog *>(dialog.data())->reject(); });
        };
    }
    const QList<kt::Box> boxes = kt::answerBoxes(action, responders);
    QCOMPARE(boxes.size(), count);
    for (const kt::Box &box : boxes) {
        QVERIFY2(box.inFrontOf(ours), qPrintable(box.className + QStringLiteral(" lies behind our windows")));
        if (centred)
            QCOMPARE(box.frame.center(), QGuiApplication::primaryScreen()->availableGeometry().center());
    }
}

void TestStartup::closingMarkerOnlyHidesIt()
{
    // The request goes through the X server, as when the user closes the window from outside,
    // instead of calling close() directly.
    kt::xRequestClose(xcb_window_t(Form2->winId()));
    QTRY_VERIFY_WITH_TIMEOUT(!Form2->isVisible(), kt::WaitTimeoutMs);
    QVERIFY(!Application->Terminated());
    QVERIFY(Form1->isVisible());
    // also when it is the last window of the program on the screen
    Form1->Hide();
    // With Form1 and Form2 hidden, Form3 is the last window showing. Qt by default ends the
    // program when the last visible window is closed, which must not happen here.
    Form2->Hide();
    kt::xRequestClose(xcb_window_t(Form3->winId()));
    QTRY_VERIFY_WITH_TIMEOUT(!Form3->isVisible(), kt::WaitTimeoutMs);
    QVERIFY(!Application->Terminated());
    Form4->Zurck1Click(nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(Form1->isVisible() && Form2->isVisible() && Form3->isVisible(), kt::WaitTimeoutMs);
    // isVisible() is Qt's own record; xViewable asks the server whether the windows really are on
    // the screen again, which the next case builds on.
    QTRY_VERIFY_WITH_TIMEOUT(kt::xViewable({Form1, Form2, Form3}), kt::WaitTimeoutMs);
}

void TestStartup::closingPreviewGoesBackToMarking()
{
    // Imitates the state after a capture: the control window and markers are hidden and the
    // preview alone is shown.
    Form1->Hide();
    Form2->Hide();
    Form3->Hide();
    // withdrawn on the server before they come back, as after any real capture
    QTRY_VERIFY_WITH_TIMEOUT(!kt::xViewable(xcb_window_t(Form2->winId()))
                             && !kt::xViewable(xcb_window_t(Form3->winId())),
                             kt::WaitTimeoutMs);
    // Maximized, so that closing is also tried from a state other than the normal one.
    Form4->setWindowState(Qt::WindowMaximized);
    Form4->Show();
    QVERIFY(QTest::qWaitForWindowExposed(Form4, kt::WaitTimeoutMs));
    kt::xRequestClose(xcb_window_t(Form4->winId()));
    QTRY_VERIFY_WITH_TIMEOUT(!Form4->isVisible(), kt::WaitTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(Form1->isVisible() && Form2->isVisible() && Form3->isVisible(), kt::WaitTimeoutMs);
    QVERIFY(!Application->Terminated());
    // True once both markers are listed with Form3 above Form2. The check for two >= 0 keeps an
    // unlisted Form2, which has index -1, from counting as being below.
    const auto above = [] {
        const QList<xcb_window_t> stack = kt::xStacking();
        const qsizetype two = stack.indexOf(xcb_window_t(Form2->winId()));
        return two >= 0 && stack.indexOf(xcb_window_t(Form3->winId())) > two;
    };
    // Polled, because the window manager updates the stacking list some time after the windows are
    // shown.
    QTRY_VERIFY_WITH_TIMEOUT(above(), kt::WaitTimeoutMs);
}

// The title is the file name without its folder, cut at the first full stop, with the first letter
// kept and the rest in small letters: "/opt/KACHELFANG" keeps K and lowers the others. Digits and
// signs pass unchanged, and ".hidden" leaves nothing.
void TestStartup::titleRule_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("our program") << "/usr/bin/kachelfang" << "kachelfang";
    QTest::newRow("capitals after the first") << "/opt/KACHELFANG" << "Kachelfang";
    QTest::newRow("cut at the first full stop") << "/x/Kachel.Fang.exe" << "Kachel";
    QTest::newRow("non-ASCII letters") << "ÄRGER.bin" << "Ärger";
    QTest::newRow("first letter kept small") << "kACHEL" << "kachel";
    QTest::newRow("digits and signs") << "/a/Tool-2X_B" << "Tool-2x_b";
    QTest::newRow("nothing before the full stop") << "/a/.hidden" << "";
}

void TestStartup::titleRule()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(TApplication::TitleFromFileName(path), title);
}

// A full stop is added when the last character's code is above that of the full stop itself, 46.
// "5" (53) and ":" (58) get one; "!" (33), ")" (41) and "," (44) do not, nor does a full stop.
void TestStartup::errorDisplay_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter gets a full stop") << "Stream-Write-Fehler" << "Stream-Write-Fehler.";
    QTest::newRow("umlaut gets a full stop") << "Zwischenablage kann nicht geöffnet werden"
                                             << "Zwischenablage kann nicht geöffnet werden.";
    QTest::newRow("full stop kept single") << "Systemressourcen erschöpft." << "Systemressourcen erschöpft.";
    QTest::newRow("exclamation mark") << "Halt!" << "Halt!";
    QTest::newRow("closing parenthesis") << "(x)" << "(x)";
    QTest::newRow("digit") << "Fehler 5" << "Fehler 5.";
    QTest::newRow("colon is above the full stop") << "Datei:" << "Datei:.";
    QTest::newRow("comma is below it") << "a," << "a,";
    // A marker, not a message: errorDisplay throws std::bad_alloc for it, and the text shown
    // replaces whatever that exception says.
    QTest::newRow("out of memory") << "<bad_alloc>" << "Systemressourcen erschöpft.";
}

void TestStartup::errorDisplay()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    FailingForm failing(QStringLiteral("Button1Click"));
    // Resolves the name in OnClick to the method; it has to run before the click, or the button
    // would have no handler.
    failing.Loaded();
    failing.failure = [&] {
        if (message == QLatin1String("<bad_alloc>"))
            throw std::bad_alloc();
        throw Exception(message);
    };
    // click() runs the handler directly. The exception must be caught around the handler and
    // turned into a box, so that it does not travel through Qt's signal code.
    const kt::Box box = kt::answerBox([&] { failing.button->click(); });
    QVERIFY(box.seen);
    QCOMPARE(box.text, shown);
    QCOMPARE(box.icon, int(QMessageBox::Critical));
    QCOMPARE(box.title, Application->Title());
    QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
    // The program goes on: the handler runs again on the next click.
    int runs = 0;
    failing.failure = [&] { ++runs; };
    // Clicked without answerBox, since no box is expected this time.
    failing.button->click();
    QCOMPARE(runs, 1);
}

void TestStartup::everyBindingResolves()
{
    int bindings = 0;
    for (TForm *f : {static_cast<TForm *>(Form1), static_cast<TForm *>(Form2), static_cast<TForm *>(Form3),
                     static_cast<TForm *>(Form4)}) {
        // findChildren searches all levels but leaves out the form itself, which has bindings of
        // its own and is added next.
        QList<QObject *> objects = f->findChildren<QObject *>();
        objects << f;
        for (QObject *o : objects)
            for (const char *event : {"OnClick", "OnTimer", "OnCreate", "OnClose"}) {
                // An object without the property yields an invalid variant and thus an empty name,
                // so it is skipped rather than counted.
                const QString name = o->property(event).toString();
                if (name.isEmpty())
                    continue;
                ++bindings;
                // Names are looked up among the handlers of the form that contains the object, not
                // across all forms.
                QVERIFY2(f->Handlers().Find(name), qPrintable(QStringLiteral("%1.%2 = %3").arg(o->objectName(), event, name)));
            }
    }
    // the control window's creation, four buttons and the timer; the preview's closing and six menu items
    QCOMPARE(bindings, 13);
}

// "named" is the part of the error text that tells object, event and missing handler. In the rows
// about the window the click is bound properly, so that the window's own event is what fails.
void TestStartup::missingHandlerFailsLoudly_data()
{
    QTest::addColumn<QString>("click");
    QTest::addColumn<QString>("formEvent");
    QTest::addColumn<QString>("formHandler");
    QTest::addColumn<QString>("named");
    QTest::newRow("a click names no method") << "NoSuchHandler" << "" << "" << "Button1.OnClick names the handler NoSuchHandler";
    QTest::newRow("a click names a method the form does not list")
        << "Unlisted" << "" << "" << "Button1.OnClick names the handler Unlisted";
    QTest::newRow("the window's creation") << "Button1Click" << "OnCreate" << "FormCreate"
                                           << "FailingForm.OnCreate names the handler FormCreate";
    QTest::newRow("the window's closing") << "Button1Click" << "OnClose" << "Zurck1Click"
                                          << "FailingForm.OnClose names the handler Zurck1Click";
}

void TestStartup::missingHandlerFailsLoudly()
{
    QFETCH(QString, click);
    QFETCH(QString, formEvent);
    QFETCH(QString, formHandler);
    QFETCH(QString, named);
    // The byte array is a named local because the form receives a plain pointer into it, which
    // must stay valid during the constructor call.
    const QByteArray event = formEvent.toLatin1();
    FailingForm failing(click, event.isEmpty() ? nullptr : event.constData(), formHandler);
    QString message;
    // If nothing is thrown, message stays empty and the check after the block fails. The
    // constructor can stay outside, as it merely stores the names.
    try {
        failing.Loaded();
    } catch (const std::logic_error &e) {
        message = QString::fromLocal8Bit(e.what());
    }
    QVERIFY2(message.contains(named), qPrintable(message));
}

void TestStartup::qtTextsAreGerman()
{
    // The box is never shown: the standard buttons get their translated texts on creation.
    QMessageBox box(QMessageBox::Question, QString(), QString(), QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    QStringList texts;
    for (QAbstractButton *b : box.buttons())
        texts << b->text().remove(QLatin1Char('&'));
    // The order of the buttons depends on the platform, so the texts are sorted before comparing.
    // The access key marks were removed above for the same reason.
    texts.sort();
    QCOMPARE(texts, (QStringList{"Abbrechen", "Ja", "Nein"}));
}

KF_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
