#pragma once
// Object geometry: twips (1440 an inch) of the object table to pixels at the screen's DPI.
#include <QRect>

#include "fu/frame/form.h"

namespace fu::qt {

struct Dpi {
  double x = 96, y = 96;
};

struct TwipRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The object's rectangle relative to the page: its own offset plus those of its containers
// (the form and the page lie at 0, 0).
TwipRect absolute_twips(const frame::Object& o);

// Pixels of a rectangle given in twips. Each edge is rounded on its own
// (left = round(x * dpi / 1440), right = round((x + width) * dpi / 1440)), so objects that
// touch in twips touch in pixels, without a gap or an overlap.
QRect to_pixels(const TwipRect& t, Dpi dpi);

}  // namespace fu::qt
