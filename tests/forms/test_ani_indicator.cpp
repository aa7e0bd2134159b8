// The activity indicator turns exactly while it is enabled and shown, and draws its turn.
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <QWidget>

#include "forms/AniIndicator.h"

using mv::TAniIndicator;

namespace {

// Render gives an opaque white image of the indicator's size with the widget drawn over it, so two
// renders compare equal exactly when the drawn pixels match, and a faint drawing still differs
// from plain white.
QImage Render(TAniIndicator &w)
{
    QImage img(w.size(), QImage::Format_ARGB32);
    img.fill(Qt::white);
    w.render(&img);
    return img;
}

} // namespace

TEST(AniIndicator, CreatedStillAtDefaultSize)
{
    QWidget host;
    TAniIndicator ind(&host);
    ind.move(208, 136);
    host.resize(490, 379);
    host.show();
    // The host is exposed before the checks, so isVisible() reflects a shown widget and a disabled
    // one is the only thing holding the indicator still.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    EXPECT_EQ(ind.size(), QSize(50, 50));
    EXPECT_EQ(ind.pos(), QPoint(208, 136));
    EXPECT_TRUE(ind.isVisible());
    EXPECT_FALSE(ind.isEnabled());
    EXPECT_FALSE(ind.Animating());
    const int phase = ind.Phase();
    // Four animation steps of waiting would move a turning indicator's phase, so an unchanged
    // phase shows it stays still.
    QTest::qWait(4 * TAniIndicator::StepMs);
    EXPECT_EQ(ind.Phase(), phase);
}

TEST(AniIndicator, TurnsOnlyWhileEnabledAndShown)
{
    struct Case {
        bool enabled;
        bool visible;
        bool turns;
    };
    // All four combinations of enabled and visible: only the one with both true may turn.
    const Case cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << " visible " << c.visible);
        QWidget host;
        host.resize(100, 100);
        TAniIndicator ind(&host);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        ind.setEnabled(c.enabled);
        ind.setVisible(c.visible);
        EXPECT_EQ(ind.Animating(), c.turns);
        const int before = ind.Phase();
        // Five steps give a turning indicator time to move its phase, while a still one must keep
        // it through the same wait.
        QTest::qWait(5 * TAniIndicator::StepMs);
        EXPECT_EQ(ind.Phase() != before, c.turns);
    }
}

// Animating follows each change of enabled or visible at once, with no wait between the change and
// the check.
TEST(AniIndicator, StopsWhenDisabledOrHiddenAgain)
{
    QWidget host;
    host.resize(100, 100);
    TAniIndicator ind(&host);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    ind.setEnabled(true);
    EXPECT_TRUE(ind.Animating());
    ind.setVisible(false);
    EXPECT_FALSE(ind.Animating());
    ind.setVisible(true);
    EXPECT_TRUE(ind.Animating());
    ind.setEnabled(false);
    EXPECT_FALSE(ind.Animating());
}

TEST(AniIndicator, DrawsSpokesThatMove)
{
    QWidget host;
    host.resize(100, 100);
    TAniIndicator ind(&host);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    const QImage still = Render(ind);
    QImage blank(ind.size(), QImage::Format_ARGB32);
    blank.fill(Qt::white);
    // A still indicator must draw something, so comparing with a plain white image catches an
    // empty paint.
    EXPECT_NE(still, blank) << "a still indicator is drawn faintly, not left empty";

    ind.setEnabled(true);
    const QImage first = Render(ind);
    // Enabling alone changes the drawing before any step has passed.
    EXPECT_NE(first, still);
    const int phase = ind.Phase();
    // Waits for the next step, up to 2000 ms, rather than a fixed time, so a slow timer does not
    // fail the render check.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ind.Phase() != phase; }, 2000));
    EXPECT_NE(Render(ind), first);
}
