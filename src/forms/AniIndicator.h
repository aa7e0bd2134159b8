#pragma once
// A small spinning activity indicator: twelve spokes whose brightness runs round the circle.
// As the framework control it stands in for, "Enabled" means "animating": the widget turns
// while it is enabled and stands still (drawn faintly) while it is disabled. It is created
// disabled and visible, at the framework's default size of 50 x 50.
#include <QBasicTimer>
#include <QWidget>

namespace mv {

class TAniIndicator : public QWidget {
    Q_OBJECT
public:
    static constexpr int DefaultSize = 50;
    static constexpr int Spokes = 12;
    static constexpr int StepMs = 80;

    explicit TAniIndicator(QWidget *parent = nullptr);

    // Index of the brightest spoke, 0 .. Spokes-1; advances once per step while enabled.
    int Phase() const { return FPhase; }
    bool Animating() const { return FTimer.isActive(); }

    QSize sizeHint() const override { return {DefaultSize, DefaultSize}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void UpdateTimer();

    QBasicTimer FTimer;
    int FPhase = 0;
};

} // namespace mv
