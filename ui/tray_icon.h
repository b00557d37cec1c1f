// The tray icon's image: two bright green triangles pointing right, on
// transparency, 16 x 16. Rows 4..14 (counted from 1) hold 1,2,3,4,5,6,5,4,3,2,1
// pixels; the left triangle starts at column 2, the right one at column 10.
#pragma once

#include <QImage>

QImage trayIconImage();
