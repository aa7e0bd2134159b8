#include "forms/TrackBar.h"

#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

namespace mv {

TTrackBar::TTrackBar(QWidget *parent) : QSlider(Qt::Horizontal, parent)
{
    setTracking(true);
    setSingleStep(Scale);
    setPageStep(10 * Scale);
    connect(this, &QSlider::valueChanged, this, &TTrackBar::SliderMoved);
    SetRange(0, 10);
}

void TTrackBar::SetRange(float min, float max)
{
    FMin = min;
    FMax = std::max(min, max);
    {
        const QSignalBlocker block(this);
        setRange(int(std::lround(FMin * Scale)), int(std::lround(FMax * Scale)));
    }
    SetValue(FValue);
    SyncSlider();
}

void TTrackBar::SetValue(float value)
{
    // NaN compares false both ways and falls to the minimum, as the framework's clamp does.
    float v = value;
    if (!(v >= FMin))
        v = FMin;
    if (v > FMax)
        v = FMax;
    if (v == FValue)
        return;
    FValue = v;
    SyncSlider();
    emit Changed();
}

void TTrackBar::SyncSlider()
{
    const QSignalBlocker block(this);
    setValue(int(std::lround(double(FValue) * Scale)));
}

void TTrackBar::SliderMoved(int position)
{
    // Only user moves reach here: code-driven slider updates are blocked in SyncSlider().
    const float v = float(position) / Scale;
    if (v == FValue)
        return;
    FValue = v;
    emit Changed();
}

} // namespace mv
