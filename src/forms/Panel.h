#pragma once
// A plain panel whose children keep their designed places: each child is placed at its designed
// rectangle and follows the panel's edges it is anchored to (anchored to both left and right it
// stretches, to the right only it moves with the right edge).
#include <QFrame>
#include <QRect>

#include <vector>

namespace mv {

enum TAnchor : unsigned {
    akLeft = 1,
    akTop = 2,
    akRight = 4,
    akBottom = 8,
    akLeftTop = akLeft | akTop,
};

class TPanel : public QFrame {
    Q_OBJECT
public:
    // designedSize: the panel's size in the designed window, against which anchors are measured.
    explicit TPanel(QSize designedSize, QWidget *parent = nullptr);

    // Places `child` (made a child of the panel) at `designed`, following the anchored edges.
    void Place(QWidget *child, QRect designed, unsigned anchors = akLeftTop);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Item {
        QWidget *child;
        QRect designed;
        unsigned anchors;
    };
    QRect Geometry(const Item &item) const;

    QSize FDesigned;
    std::vector<Item> FItems;
};

} // namespace mv
