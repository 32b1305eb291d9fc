// Writes Qt's own QWebChannel client script (compiled into QtWebChannel as a
// resource) to a file, so the test pages load the real client from our origin.
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtWebChannel/QWebChannel>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QWebChannel linked;  // keeps the library, and so its resource, in the program
    if (argc != 2) return 2;
    QFile in(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QFile out(QString::fromLocal8Bit(argv[1]));
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
    return out.write(in.readAll()) > 0 ? 0 : 1;
}
