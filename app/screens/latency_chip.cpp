/*
 * Draws a latency result as a tinted pill holding either a text or a turning spinner, and acts as
 * a button when its content is tappable. setContent() stores the content and brings the enabled
 * state, accessible name, animation and size into line with it. The measuring, colouring and
 * painting functions take what they need as arguments and read no members; paintEvent() passes
 * them the widget's own state.
 */
#include "app/screens/latency_chip.h"

#include "app/core/text_table.h"
#include "app/ui/busy_spinner.h"
#include "app/ui/drawn_text.h"
#include "app/ui/theme.h"

#include <QFontMetrics>
#include <QPainter>
#include <QVariantAnimation>

namespace velto {

namespace {
constexpr int kSidePad = 10;
constexpr int kSpinnerInset = 6;
} // namespace

LatencyChip::LatencyChip(QWidget *parent)
    : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFont(Theme::font(TextRole::Secondary));
    // Must exist before setContent() below, which starts or stops it.
    m_turn = BusySpinner::makeTurn(this, &m_angle);
    setContent(latencyChipContent(std::nullopt, false));
}

void LatencyChip::setContent(const LatencyChipContent &content)
{
    m_content = content;
    setEnabled(content.tappable);
    // A spinning chip shows no text, so it is announced by the test button's label.
    setAccessibleName(content.spinner ? velto::tr("sub_test_btn") : content.text);
    if (content.spinner)
        m_turn->start();
    else
        m_turn->stop();
    updateGeometry();
    update();
}

QColor LatencyChip::colourOf(LatencyBand band)
{
    switch (band) {
    case LatencyBand::Fast:
        return Theme::colour(ThemeColour::Green);
    case LatencyBand::Medium:
        return Theme::colour(ThemeColour::Amber);
    case LatencyBand::Slow:
        return Theme::colour(ThemeColour::Orange);
    case LatencyBand::Failed:
        return Theme::colour(ThemeColour::Red);
    case LatencyBand::UdpOnly:
        return Theme::colour(ThemeColour::Blue);
    // Untested leaves the switch and gets the grey below, as would a value outside the enum.
    case LatencyBand::Untested:
        break;
    }
    return Theme::colour(ThemeColour::Grey);
}

QSize LatencyChip::sizeFor(const LatencyChipContent &content, const QFont &font)
{
    const int textWidth = content.spinner ? 0 : QFontMetrics(font).horizontalAdvance(content.text);
    // A text 60 pixels wide asks for 80 with its side pads; kMinWidth wins when it is larger, as
    // it can with a spinner, whose text counts as 0.
    return QSize(std::max(kMinWidth, textWidth + 2 * kSidePad), kHeight);
}

void LatencyChip::paint(QPainter &painter, const QRect &rect, const LatencyChipContent &content, const QFont &font,
                        qreal spinnerAngle)
{
    const QColor colour = colourOf(content.band);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::tint(colour));
    // A radius of half the height makes both ends full half circles.
    painter.drawRoundedRect(QRectF(rect), rect.height() / 2.0, rect.height() / 2.0);
    if (content.spinner) {
        // The spinner's diameter follows the height: a rect 28 high gives 16.
        const int d = rect.height() - 2 * kSpinnerInset;
        const QRectF spin(rect.center().x() - d / 2.0, rect.center().y() - d / 2.0 + 0.5, d, d);
        BusySpinner::paintArc(painter, spin, spinnerAngle, colour);
    } else {
        // The band's colour, darkened just enough to read on its own tint.
        painter.setPen(Theme::inkFor(colour, Theme::composite(Theme::tint(colour), Theme::surface())));
        QFont f = font;
        f.setWeight(QFont::DemiBold);
        painter.setFont(f);
        DrawnText::draw(painter, rect, Qt::AlignCenter, content.text);
    }
    painter.restore();
}

void LatencyChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QSize size = sizeFor(m_content, font());
    // The pill takes the widget's full width but keeps its own height, centred: 28 high in a
    // widget of 40, it starts at 6.
    const QRect r(0, (height() - size.height()) / 2, width(), size.height());
    paint(painter, r, m_content, font(), m_angle);
}

} // namespace velto
