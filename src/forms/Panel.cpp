/*
 * Keeps each placed child at its designed rectangle relative to the panel's edges. Place records
 * the child with its anchors and positions it at once, and each resize recomputes every recorded
 * child from that same designed data, so positions never drift.
 */
#include "forms/Panel.h"

#include <QResizeEvent>

namespace mv {

TPanel::TPanel(QSize designedSize, QWidget *parent) : QFrame(parent), FDesigned(designedSize)
{
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(true);
}

void TPanel::Place(QWidget *child, QRect designed, unsigned anchors)
{
    child->setParent(this);
    FItems.push_back({child, designed, anchors});
    child->setGeometry(Geometry(FItems.back()));
}

QRect TPanel::Geometry(const Item &item) const
{
    const QRect &d = item.designed;
    // Gaps are measured against the designed panel size. For example, a child at {488,5,41,17}
    // anchored top and right in a 718-wide design has rightGap 189; at width 500 its x becomes
    // 500-189-41=270.
    const int rightGap = FDesigned.width() - d.x() - d.width();
    const int bottomGap = FDesigned.height() - d.y() - d.height();
    int x = d.x(), w = d.width(), y = d.y(), h = d.height();
    if (item.anchors & akRight) {
        if (item.anchors & akLeft)
            w = width() - x - rightGap;
        else
            x = width() - rightGap - w;
    }
    if (item.anchors & akBottom) {
        if (item.anchors & akTop)
            h = height() - y - bottomGap;
        else
            y = height() - bottomGap - h;
    }
    // Below the designed gaps, width and height clamp at zero, while x and y may go negative.
    return {x, y, std::max(0, w), std::max(0, h)};
}

void TPanel::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    for (const Item &item : FItems)
        item.child->setGeometry(Geometry(item));
}

} // namespace mv
