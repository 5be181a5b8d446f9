// Draws the window's two images: the logo (a square PNG) and the banner (a 468x60 JPEG).
// Usage: drawimages OUTPUT_DIR   (run through draw-images.sh, which builds it)

#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextStream>

#include <cstdio>

namespace {
// The two blues are used in both images but in opposite directions: the logo's gradient runs from
// bright at top-left to deep, the banner's from deep at the left to bright.
const QColor deepBlue(0x0b, 0x2a, 0x4a);
const QColor brightBlue(0x1f, 0x7a, 0xc9);
const QColor accent(0xf2, 0xa9, 0x00);

// A "V" whose right arm ends in an arrow head turning back: the mark of an updater.
QPainterPath mark(const QRectF &box)
{
    // Every vertex is a fraction of the box, so the shape scales to any box: in a 100x100 box at
    // the origin the outline runs from (8,12) to (30,12), down to the notch at (50,66), up to
    // (70,12) and (92,12), then down to a flat foot from (62,90) to (38,90).
    const qreal w = box.width();
    const qreal h = box.height();
    QPainterPath path;
    path.moveTo(box.left() + 0.08 * w, box.top() + 0.12 * h);
    path.lineTo(box.left() + 0.30 * w, box.top() + 0.12 * h);
    path.lineTo(box.left() + 0.50 * w, box.top() + 0.66 * h);
    path.lineTo(box.left() + 0.70 * w, box.top() + 0.12 * h);
    path.lineTo(box.left() + 0.92 * w, box.top() + 0.12 * h);
    path.lineTo(box.left() + 0.62 * w, box.top() + 0.90 * h);
    path.lineTo(box.left() + 0.38 * w, box.top() + 0.90 * h);
    path.closeSubpath();
    return path;
}

QImage drawLogo(int size)
{
    // Premultiplied ARGB filled transparent, so everything outside the rounded tile stays
    // see-through in the saved PNG.
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    // The 2-pixel inset keeps the antialiased edge inside the image: at size 128 the tile is 124
    // square with corner radius 23.04.
    const QRectF tile(2, 2, size - 4, size - 4);
    QLinearGradient background(tile.topLeft(), tile.bottomRight());
    background.setColorAt(0, brightBlue);
    background.setColorAt(1, deepBlue);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(tile, size * 0.18, size * 0.18);

    painter.setBrush(Qt::white);
    // At size 128 the mark's box is the tile inset by 17.92 left and right, 20.48 at the top and
    // 15.36 at the bottom.
    painter.drawPath(mark(tile.adjusted(size * 0.14, size * 0.16, -size * 0.14, -size * 0.12)));

    // The circular arrow of "update" around the mark's foot.
    QPen ring(accent, size * 0.06, Qt::SolidLine, Qt::RoundCap);
    // The pen is 6% of the size wide (7.68 pixels at 128).
    painter.setPen(ring);
    painter.setBrush(Qt::NoBrush);
    const QRectF arc = tile.adjusted(size * 0.12, size * 0.12, -size * 0.12, -size * 0.12);
    // Qt takes angles in sixteenths of a degree: the arc starts at 200° and sweeps 140°
    // counterclockwise to 340°, through the bottom of the circle.
    painter.drawArc(arc, 200 * 16, 140 * 16);
    return image;
}

QImage drawBanner(const QImage &logo)
{
    const int width = 468;
    const int height = 60;
    // RGB32 has no alpha, which JPEG cannot store anyway; the gradient fill below covers every
    // pixel before anything else is drawn.
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    QLinearGradient background(0, 0, width, height);
    background.setColorAt(0, deepBlue);
    background.setColorAt(1, brightBlue);
    painter.fillRect(image.rect(), background);

    // Soft light behind the text.
    QRadialGradient glow(QPointF(width * 0.72, -10), width * 0.5);
    glow.setColorAt(0, QColor(255, 255, 255, 70));
    glow.setColorAt(1, QColor(255, 255, 255, 0));
    painter.fillRect(image.rect(), glow);

    // Diagonal stripes on the right, like motion.
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 6; ++i) {
        QPainterPath stripe;
        // Stripes start at x 318 and step 22; each is 14 wide and leans 30 to the right, so the
        // last one (x 428) reaches 472 at the top and is clipped at 468.
        const qreal x = width - 150 + i * 22;
        stripe.moveTo(x, height);
        stripe.lineTo(x + 14, height);
        stripe.lineTo(x + 44, 0);
        stripe.lineTo(x + 30, 0);
        stripe.closeSubpath();
        painter.setBrush(QColor(255, 255, 255, 18 + i * 6));
        painter.drawPath(stripe);
    }

    // The 128-pixel logo is scaled to 48, leaving 6 pixels above and below in the 60-pixel banner.
    painter.drawImage(QRect(8, 6, 48, 48), logo);

    QFont title(QStringLiteral("DejaVu Sans"));
    title.setPixelSize(24);
    title.setBold(true);
    painter.setFont(title);
    painter.setPen(Qt::white);
    painter.drawText(QRect(68, 6, 300, 30), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Vantorel 3"));

    QFont tagline(QStringLiteral("DejaVu Sans"));
    tagline.setPixelSize(12);
    painter.setFont(tagline);
    painter.setPen(accent);
    painter.drawText(QRect(69, 34, 300, 20), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("Always up to date, always in one piece"));
    return image;
}
} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    // Exit code 2 means wrong usage, 1 a failed write.
    if (argc != 2) {
        std::fputs("usage: drawimages OUTPUT_DIR\n", stderr);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const QImage logo = drawLogo(128);
    const QString logoPath = out.filePath(QStringLiteral("vantorel_logo.png"));
    const QString bannerPath = out.filePath(QStringLiteral("vantorel_banner.jpg"));
    // The banner is drawn and saved only if the logo was saved; 92 is the JPEG quality.
    if (!logo.save(logoPath, "PNG") || !drawBanner(logo).save(bannerPath, "JPEG", 92)) {
        std::fputs("drawimages: could not write the images\n", stderr);
        return 1;
    }
    QTextStream(stdout) << "wrote " << logoPath << " and " << bannerPath << '\n';
    return 0;
}
