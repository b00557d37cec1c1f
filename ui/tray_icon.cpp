/*
 * Paints the icon pixel by pixel from a table of row widths, used for both triangles.
 */
#include "ui/tray_icon.h"

#include <QColor>

QImage trayIconImage()
{
    constexpr int kSize = 16;
    constexpr int kFirstRow = 4; // counted from 1, as the columns below
    constexpr int kWidths[] = {1, 2, 3, 4, 5, 6, 5, 4, 3, 2, 1};
    constexpr int kStartColumns[] = {2, 10};
    const QRgb green = qRgb(0, 255, 0);

    QImage image(kSize, kSize, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels, so clear it before drawing.
    image.fill(Qt::transparent);
    for (int i = 0; i < int(std::size(kWidths)); ++i) {
        // Converts to 0-based: i = 5 gives y = 8, x 1..6 and 9..14.
        const int y = kFirstRow + i - 1;
        for (int start : kStartColumns)
            for (int x = start - 1; x < start - 1 + kWidths[i]; ++x)
                image.setPixel(x, y, green);
    }
    return image;
}
