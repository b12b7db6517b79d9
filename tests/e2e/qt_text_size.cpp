// Measures texts as the native program's widgets draw them: run on the same display with the same
// desktop settings, it takes the font Qt gives a widget class and prints one JSON line per
// argument "Class=text": the text's width and height in the window's (device-independent) pixels.
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QString>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
  for (int i = 1; i < argc; ++i) {
    const QString argument = QString::fromLocal8Bit(argv[i]);
    const qsizetype equals = argument.indexOf(QLatin1Char('='));
    if (equals < 0) {
      std::fprintf(stderr, "not Class=text: %s\n", argv[i]);
      return 2;
    }
    const QByteArray widget_class = argument.left(equals).toLatin1();
    const QString text = argument.mid(equals + 1);
    const QFont font = QApplication::font(widget_class.constData());
    const QFontMetrics metrics(font);
    std::printf(
        "{\"class\": \"%s\", \"text\": \"%s\", \"width\": %d, \"height\": %d, \"family\": \"%s\", "
        "\"points\": %g, \"ratio\": %g}\n",
        widget_class.constData(), text.toUtf8().constData(), metrics.horizontalAdvance(text),
        metrics.height(), font.family().toUtf8().constData(), font.pointSizeF(), ratio);
  }
  return 0;
}
