/*
 * Draws a spinning indicator of Spokes lines and drives it with a basic timer that runs only while
 * the widget is both enabled and visible. Enable changes, show events and hide events all go
 * through UpdateTimer to start or stop that timer. Each tick advances FPhase by one, wrapping at
 * Spokes, and repaints. paintEvent sets each spoke's opacity from how far it lies behind FPhase,
 * or to a fixed faint value while disabled.
 */
#include "forms/AniIndicator.h"

#include <QEvent>
#include <QPainter>
#include <QTimerEvent>

#include <algorithm>

namespace mv {

TAniIndicator::TAniIndicator(QWidget *parent) : QWidget(parent)
{
    resize(DefaultSize, DefaultSize);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // Starts disabled, so the timer cannot run until a caller enables it.
    setEnabled(false);
}

void TAniIndicator::UpdateTimer()
{
    // Turn only while enabled and actually on screen: a hidden indicator costs nothing.
    const bool run = isEnabled() && isVisible();
    // A timer that is already running is left alone, so repeated show or enable events do not
    // restart the step interval.
    if (run && !FTimer.isActive())
        FTimer.start(StepMs, this);
    else if (!run && FTimer.isActive())
        FTimer.stop();
}

void TAniIndicator::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange) {
        UpdateTimer();
        // Repaints even when the timer state is unchanged, because opacity depends on isEnabled().
        update();
    }
    QWidget::changeEvent(event);
}

void TAniIndicator::showEvent(QShowEvent *event)
{
    UpdateTimer();
    QWidget::showEvent(event);
}

void TAniIndicator::hideEvent(QHideEvent *event)
{
    UpdateTimer();
    QWidget::hideEvent(event);
}

void TAniIndicator::timerEvent(QTimerEvent *event)
{
    // Timers other than FTimer go to the base class untouched.
    if (event->timerId() != FTimer.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    // With 12 spokes the phase runs 0 to 11, then back to 0.
    FPhase = (FPhase + 1) % Spokes;
    update();
}

void TAniIndicator::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int side = std::min(width(), height());
    // Below 4 pixels the outer radius would be under 1 pixel, so nothing is drawn.
    if (side < 4)
        return;
    p.translate(width() / 2.0, height() / 2.0);
    // For 50 x 50: outer is 24, inner is 10.8, and the pen width is max(2, 4.17), which is 4.17.
    const qreal outer = side / 2.0 - 1.0;
    const qreal inner = outer * 0.45;
    QPen pen(palette().color(QPalette::WindowText));
    pen.setWidthF(std::max(2.0, side / 12.0));
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < Spokes; ++i) {
        // The brightest spoke is FPhase; the ones behind it fade out.
        const int behind = (FPhase - i + Spokes) % Spokes;
        QColor c = pen.color();
        c.setAlphaF(isEnabled() ? 1.0 - behind / double(Spokes) : 0.25);
        pen.setColor(c);
        p.setPen(pen);
        // Save and restore make every rotation start from the centred frame, so spoke i lands at i
        // * 30 degrees.
        p.save();
        p.rotate(i * 360.0 / Spokes);
        p.drawLine(QPointF(0, -inner), QPointF(0, -outer));
        p.restore();
    }
}

} // namespace mv
