#include <QMessageBox>
#include <QString>

#include "app/gui_thread_qt.h"
#include "app/message_box.h"

namespace {

// The button the user chose; NoButton when no box was shown because shutdown has begun.
QMessageBox::StandardButton ShowMessageBox(QMessageBox::Icon icon, const QString& title,
                                           std::wstring_view text,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton) {
  const QString shown = QString::fromWCharArray(text.data(), static_cast<qsizetype>(text.size()));
  QMessageBox::StandardButton answer = QMessageBox::NoButton;
  // A worker's box is shown by the GUI thread in a loop of its own while the worker waits.
  RunOnGuiThread([&] {
    QMessageBox box(icon, title, shown, buttons, ModalOwner());
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(defaultButton);
    box.setWindowModality(Qt::ApplicationModal);
    answer = static_cast<QMessageBox::StandardButton>(box.exec());
  });
  return answer;
}

}  // namespace

void ShowErrorBox(std::wstring_view text) {
  ShowMessageBox(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok,
                 QMessageBox::Ok);
}

bool AskYesNo(std::wstring_view question) {
  return ShowMessageBox(QMessageBox::Warning, QString(), question,
                        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::No;
}
