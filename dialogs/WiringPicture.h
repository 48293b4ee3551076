// The drawing of how the two PC ports tap the master/slave RS-232 line, or
// how one adapter joins an RS-485 bus.
#pragma once

#include <QFrame>

class QPainter;

enum class WiringHighlight {
    None,    // every line alike
    Master,  // master TXD and the tap to Port B in red
    Slave,   // slave TXD and the tap to Port A in red
    Bus,     // a two-wire RS-485 bus, one adapter on A, B and GND
};

// Draws into rect; the drawing scales to the rectangle given.
void DrawWiring(QPainter& painter, const QRect& rect, WiringHighlight highlight);

class CWiringPicture : public QFrame {
    Q_OBJECT
public:
    explicit CWiringPicture(WiringHighlight highlight, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    void SetHighlight(WiringHighlight highlight);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    WiringHighlight m_highlight;
};
