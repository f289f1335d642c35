/*
 * Sums an object's offsets up its container chain and turns the twips rectangle into whole pixels.
 */
#include "fu/qt/geometry.h"

#include <cmath>

namespace fu::qt {
namespace {

int edge(int twips, double dpi) { return static_cast<int>(std::lround(twips * dpi / 1440.0)); }

}  // namespace

TwipRect absolute_twips(const frame::Object& o) {
  TwipRect r{o.row().x, o.row().y, o.row().width, o.row().height};
  for (const frame::Object* c = o.container(); c; c = c->container()) {
    r.x += c->row().x;
    r.y += c->row().y;
  }
  return r;
}

// Size comes from rounded edges: at 96 dpi, x 10 and width 10 round to 1 and 1, so width 0.
QRect to_pixels(const TwipRect& t, Dpi dpi) {
  const int left = edge(t.x, dpi.x), top = edge(t.y, dpi.y);
  const int right = edge(t.x + t.width, dpi.x), bottom = edge(t.y + t.height, dpi.y);
  return {left, top, right - left, bottom - top};
}

}  // namespace fu::qt
