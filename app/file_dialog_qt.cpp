#include <QFileDialog>
#include <QString>
#include <QStringList>

#include "app/file_dialog.h"
#include "app/gui_thread_qt.h"

namespace {

// Qt wants the descriptions alone: each already names its patterns in brackets.
QStringList NameFilters(std::wstring_view filterText) {
  const std::wstring list = FilterListFromText(filterText);
  QStringList descriptions;
  bool description = true;
  for (std::size_t start = 0; start < list.size() && list[start] != L'\0';) {
    const std::size_t end = list.find(L'\0', start);
    if (description) {
      descriptions.append(
          QString::fromWCharArray(list.data() + start, static_cast<qsizetype>(end - start)));
    }
    description = !description;
    start = end + 1;
  }
  return descriptions;
}

}  // namespace

std::wstring ChooseFileName(FileDialogKind kind, std::wstring_view title,
                            std::wstring_view filterText) {
  QFileDialog dialog(ModalOwner(),
                     QString::fromWCharArray(title.data(), static_cast<qsizetype>(title.size())));
  dialog.setWindowModality(Qt::ApplicationModal);
  dialog.setNameFilters(NameFilters(filterText));
  dialog.setAcceptMode(kind == FileDialogKind::Open ? QFileDialog::AcceptOpen
                                                    : QFileDialog::AcceptSave);
  // The load handler judges the file itself, so a name that does not exist comes back too; the
  // save handler asks its own question about an existing file.
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  if (dialog.exec() != QDialog::Accepted) return {};
  const QStringList chosen = dialog.selectedFiles();
  return chosen.isEmpty() ? std::wstring() : chosen.first().toStdWString();
}
