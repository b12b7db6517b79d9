#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QString>
#include <QVersionNumber>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <string>

#include "app/gui_thread_qt.h"
#include "app/main_window.h"
#include "link/com_devices.h"
#include "link/transfer_jobs.h"
#include "settings/settings_file.h"

namespace {

constexpr int ClientWidth = 600;
constexpr int ClientHeight = 400;
constexpr int StatusMinHeight = 18;

QMainWindow* MainWindow;
// The main window's client area above the status bar, which holds every other control.
QWidget* ClientArea;
QStatusBar* StatusBar;
QProgressBar* ProgressBar;
QListWidget* LogList;
QPushButton* ReadButton;
QPushButton* WriteButton;
QPushButton* LoadButton;
QPushButton* SaveButton;
QComboBox* PortCombo;
QLabel* PortLabel;
// Without size and never seen: what a screen reader should say unasked (a new log entry, a port
// picked where the drop-down is not heard) it hears as a notification, shown again with its text.
QWidget* Announcer;

std::atomic<bool> ShuttingDown;
// What the bar shows, so a job's 1024 calls only cross threads when the picture changes.
std::atomic<int> ShownProgress{-1};

// A screen reader says a notification when it appears, after what it is saying, and the focus
// stays where it is.
void Announce(const QString& text) {
  Announcer->hide();
  Announcer->setAccessibleName(text);
  Announcer->show();
}

void CreateStatusBar() {
  StatusBar = new QStatusBar;
  StatusBar->setSizeGripEnabled(false);
  StatusBar->setMinimumHeight(StatusMinHeight);
  ProgressBar = new QProgressBar;
  ProgressBar->setRange(0, 100);
  ProgressBar->setTextVisible(false);
  ProgressBar->setAccessibleName(QStringLiteral("Transfer"));
  StatusBar->addWidget(ProgressBar, 1);
  MainWindow->setStatusBar(StatusBar);
}

void CreateLogList() {
  // Single selection, no sorting and a sunken frame are the list's own defaults.
  LogList = new QListWidget(ClientArea);
  LogList->setAccessibleName(QStringLiteral("Log"));
  LogList->setGeometry(10, 50, 580, 320);
  // A line wider than the list is cut at its right edge, and nothing scrolls sideways.
  LogList->setTextElideMode(Qt::ElideNone);
  LogList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

// Outside a dialog a push button is no default button, so Enter clicks nothing.
QPushButton* CreateButton(const QString& text, int x, void (*handler)()) {
  auto* button = new QPushButton(text, ClientArea);
  button->setGeometry(x, 10, 80, 30);
  QObject::connect(button, &QPushButton::clicked, handler);
  return button;
}

// Before Qt 6.8 the chosen port is the drop-down's accessible name alone, which Orca passes over
// on focus; a description makes it heard there. From 6.8 on the name is heard, and the same
// description would be heard a second time.
bool PortNeedsDescription() {
  return QVersionNumber::fromString(QString::fromLatin1(qVersion())) < QVersionNumber(6, 8);
}

void CreatePortControls() {
  PortCombo = new QComboBox(ClientArea);
  PortCombo->setGeometry(510, 12, 80, 25);
  if (PortNeedsDescription()) {
    QObject::connect(PortCombo, &QComboBox::currentTextChanged, PortCombo,
                     [](const QString& port) { PortCombo->setAccessibleDescription(port); });
    // Nor is a change of the name heard there, so the user's pick is told.
    QObject::connect(PortCombo, &QComboBox::activated, PortCombo,
                     [] { Announce(PortCombo->currentText()); });
  }
  PortLabel = new QLabel(QStringLiteral("PORT:"), ClientArea);
  PortLabel->setGeometry(470, 16, 40, 20);
  PortLabel->setTextFormat(Qt::PlainText);
  PortLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Names the drop-down list for screen readers while no port is picked.
  PortLabel->setBuddy(PortCombo);
}

// Qt gives a plain widget no role of its own; the announcer is a notification.
QAccessibleInterface* AnnouncerAccessible(const QString&, QObject* object) {
  if (object != Announcer) return nullptr;
  return new QAccessibleWidget(Announcer, QAccessible::Notification);
}

// Outside the status bar, whose contents a screen reader reads out on request.
void CreateAnnouncer() {
  // Known to the factory before Qt can ask for its accessible interface.
  Announcer = new QWidget;
  QAccessible::installFactory(AnnouncerAccessible);
  Announcer->setParent(ClientArea);
  Announcer->setGeometry(0, 0, 0, 0);
  Announcer->hide();
}

// Centred on the whole primary screen, frame included as far as it is known.
void PlaceMainWindow() {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const QSize outer = MainWindow->frameGeometry().size();
  MainWindow->move(screen.x() + std::max(0, (screen.width() - outer.width()) / 2),
                   screen.y() + std::max(0, (screen.height() - outer.height()) / 2));
}

}  // namespace

bool BuildMainWindow() {
  MainWindow =
      new QMainWindow(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                                   Qt::WindowCloseButtonHint);
  MainWindow->setWindowTitle(QStringLiteral("Quellmark 1.0"));
  MainWindow->setFixedSize(ClientWidth, ClientHeight);

  // Created in the order the Tab key visits them; the status bar and the label take no focus.
  CreateStatusBar();
  ClientArea = new QWidget;
  MainWindow->setCentralWidget(ClientArea);
  SetProgress(0);
  CreateLogList();
  ReadButton = CreateButton(QStringLiteral("Read TRX"), 10, StartReadJob);
  WriteButton = CreateButton(QStringLiteral("Write TRX"), 110, StartWriteJob);
  LoadButton = CreateButton(QStringLiteral("Load File"), 210, LoadSettingsFile);
  SaveButton = CreateButton(QStringLiteral("Save File"), 310, SaveSettingsFile);
  CreatePortControls();
  CreateAnnouncer();

  PlaceMainWindow();
  LogList->setFocus();
  MainWindow->show();
  // A window manager's frame is known only once it has framed the window, which moves it: then it
  // is placed once more, centred as a whole.
  QObject::connect(MainWindow->windowHandle(), &QWindow::yChanged, MainWindow, PlaceMainWindow,
                   Qt::SingleShotConnection);
  MainWindow->activateWindow();
  return true;
}

// Closing the window hides it, and Qt ends the loop when its last window is closed.
void RunEventLoop() { QApplication::exec(); }

bool ShellShuttingDown() { return ShuttingDown.load(); }

void DestroyMainWindow() {
  ShuttingDown.store(true);
  delete MainWindow;
}

// A control that is disabled while it has the focus hands it on along the Tab order, which ends
// on the log once all five are disabled.
void SetTransferControlsEnabled(bool enabled) {
  RunOnGuiThread([enabled] {
    for (QWidget* control : {static_cast<QWidget*>(PortCombo), static_cast<QWidget*>(ReadButton),
                             static_cast<QWidget*>(WriteButton), static_cast<QWidget*>(LoadButton),
                             static_cast<QWidget*>(SaveButton)}) {
      control->setEnabled(enabled);
    }
  });
}

void SetProgress(int value) {
  // The bar ignores a value outside its range rather than showing the nearer end.
  const int shown = std::clamp(value, 0, 100);
  if (ShownProgress.exchange(shown) == shown) return;
  PostToGuiThread([shown] { ProgressBar->setValue(shown); });
}

std::wstring CurrentPortName() {
  std::wstring name;
  RunOnGuiThread([&name] { name = PortCombo->currentText().toStdWString(); });
  return name;
}

void AddPortName(const std::wstring& name) {
  const QString description = QString::fromStdWString(DescribePort(name));
  RunOnGuiThread([&name, &description] {
    const int selected = PortCombo->currentIndex();
    PortCombo->addItem(QString::fromStdWString(name));
    PortCombo->setItemData(PortCombo->count() - 1, description, Qt::ToolTipRole);
    PortCombo->setItemData(PortCombo->count() - 1, description, Qt::AccessibleDescriptionRole);
    // The first item would become the selection by itself; the field stays as it was.
    PortCombo->setCurrentIndex(selected);
  });
}

void AppendLogLine(const std::wstring& line) {
  RunOnGuiThread([&line] {
    const QString text = QString::fromStdWString(line);
    LogList->addItem(text);
    Announce(text);
  });
}
