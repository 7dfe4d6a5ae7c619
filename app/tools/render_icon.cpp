// Build step: renders the application's SVG icon into the icon file start-up loads.
//   render_icon SRC.svg OUT.ico|OUT.png SIZE
#include <cstdio>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: render_icon SRC.svg OUT SIZE\n");
        return 2;
    }
    // Must be set before the application object, which picks its platform plugin on construction;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) {
        std::fprintf(stderr, "render_icon: cannot read %s\n", argv[1]);
        return 1;
    }
    // Text that is no number gives 0, hence a null image, which save() then reports as a failure.
    const int size = QString::fromLatin1(argv[3]).toInt();
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p);
    // Ends painting before the image is saved.
    p.end();
    if (!img.save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "render_icon: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
