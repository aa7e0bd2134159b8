// The small controls the windows are built from: a track bar with a continuous value and a
// panel whose children follow the edges they are anchored to.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <limits>

#include "forms/Panel.h"
#include "forms/TrackBar.h"

using mv::TPanel;
using mv::TTrackBar;

TEST(TrackBar, ValueSetFromCodeIsKeptExactlyAndReportedOnce)
{
    struct Case {
        float set;
        float expect;
        int slider;
        int changes;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {150.25f, 150.25f, 15025, 1}, // a fraction survives the integer slider
        {100.0f, 100.0f, 10000, 0},   // the value it already has: no change event
        {10.0f, 10.0f, 1000, 1},
        {500.0f, 500.0f, 50000, 1},
        {600.0f, 500.0f, 50000, 1},   // clamped to the maximum
        {5.0f, 10.0f, 1000, 1},       // clamped to the minimum
        {nan, 10.0f, 1000, 1},        // NaN falls to the minimum, never stored
        {100.004f, 100.004f, 10000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "set " << c.set);
        TTrackBar bar;
        bar.SetRange(10, 500);
        bar.SetValue(100);
        QSignalSpy spy(&bar, &TTrackBar::Changed);
        bar.SetValue(c.set);
        EXPECT_EQ(bar.Value(), c.expect);
        EXPECT_EQ(bar.value(), c.slider);
        EXPECT_EQ(spy.count(), c.changes);
    }
}

TEST(TrackBar, UserMovesChangeTheValueAndFire)
{
    TTrackBar bar;
    bar.SetRange(10, 500);
    bar.SetValue(150.25f);
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    QSignalSpy spy(&bar, &TTrackBar::Changed);
    bar.setFocus();
    QTest::keyClick(&bar, Qt::Key_Right); // one step of 1 from the slider's rounded position
    EXPECT_EQ(spy.count(), 1);
    EXPECT_FLOAT_EQ(bar.Value(), 151.25f);
    QTest::keyClick(&bar, Qt::Key_End);
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(bar.Value(), 500.0f);
    QTest::keyClick(&bar, Qt::Key_End); // already at the end: nothing
    EXPECT_EQ(spy.count(), 2);
}

TEST(Panel, ChildrenFollowTheirAnchors)
{
    struct Case {
        unsigned anchors;
        QRect designed;
        QSize panel;
        QRect expect;
    };
    const QSize designed(718, 49);
    const Case cases[] = {
        {mv::akLeftTop, {7, 8, 97, 17}, {1000, 49}, {7, 8, 97, 17}},
        {mv::akTop | mv::akRight, {616, 19, 90, 22}, {1000, 49}, {898, 19, 90, 22}},
        {mv::akTop | mv::akRight, {616, 19, 90, 22}, {300, 49}, {198, 19, 90, 22}},
        {mv::akLeftTop | mv::akRight, {8, 25, 521, 19}, {1000, 49}, {8, 25, 803, 19}},
        {mv::akLeftTop | mv::akRight, {8, 25, 521, 19}, {150, 49}, {8, 25, 0, 19}},
        {mv::akLeftTop | mv::akRight | mv::akBottom, {-400, -400, 50, 20}, {818, 149}, {-400, -400, 150, 120}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "anchors " << c.anchors << " panel " << c.panel.width());
        TPanel panel(designed);
        panel.resize(designed);
        auto *child = new QPushButton;
        panel.Place(child, c.designed, c.anchors);
        EXPECT_EQ(child->parentWidget(), &panel);
        EXPECT_EQ(child->geometry(), c.designed);
        panel.resize(c.panel);
        panel.show(); // resize events reach a hidden widget only once it shows
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
        EXPECT_EQ(child->geometry(), c.expect);
    }
}
