#pragma once
// A horizontal track bar with a continuous floating-point value.
// QSlider holds integers only, so the slider runs in hundredths of a unit while the exact value
// set from code (e.g. 150.25 read from the settings) is kept as it is and read back unchanged.
// Changed() fires when the value changes, whether the user moved the bar (also during a drag)
// or code set it; setting the value it already has fires nothing.
#include <QSlider>

namespace mv {

class TTrackBar : public QSlider {
    Q_OBJECT
public:
    static constexpr int Scale = 100; // slider steps per unit of the value

    explicit TTrackBar(QWidget *parent = nullptr);

    float Min() const { return FMin; }
    float Max() const { return FMax; }
    void SetRange(float min, float max);

    float Value() const { return FValue; }
    // Clamps to [Min, Max]; fires Changed() when the stored value changes.
    void SetValue(float value);

signals:
    void Changed();

private:
    void SliderMoved(int position);
    void SyncSlider();

    float FMin = 0;
    float FMax = 10;
    float FValue = 0;
};

} // namespace mv
