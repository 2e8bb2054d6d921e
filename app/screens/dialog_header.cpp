#include "app/screens/dialog_header.h"

#include "app/ui/modal_dialog.h"
#include "app/ui/text_fit.h"
#include "app/ui/theme.h"

#include <QBoxLayout>
#include <QLabel>
#include <QResizeEvent>

namespace velto {

namespace {

constexpr int kSubtitleMaxLines = 2;

// Word-wrapped, but never more than two lines: the rest ends in an ellipsis.
class SubtitleLabel : public QLabel {
public:
    SubtitleLabel(const QString &text, QWidget *parent) : QLabel(parent), m_full(text)
    {
        setObjectName(QStringLiteral("dialogSubtitle"));
        setFont(Theme::font(TextRole::Secondary));
        QPalette pal = palette();
        pal.setColor(QPalette::WindowText, Theme::secondaryText());
        setPalette(pal);
        setWordWrap(true);
        setToolTip(text);
        fit(200);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        return TextFit::height(m_full, font(), std::max(1, width), kSubtitleMaxLines);
    }
    QString fullText() const { return m_full; }
    void setFullText(const QString &text)
    {
        if (text == m_full)
            return;
        m_full = text;
        setToolTip(text);
        updateGeometry();
        fit(width());
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        fit(event->size().width());
    }

private:
    void fit(int width)
    {
        const QString shown = TextFit::lines(m_full, font(), std::max(1, width), kSubtitleMaxLines).join(QLatin1Char('\n'));
        if (text() != shown)
            setText(shown);
    }

    QString m_full;
};

QHBoxLayout *titleRow(ModalDialog *dialog)
{
    QWidget *row = dialog->titleLabel()->parentWidget();
    return row ? qobject_cast<QHBoxLayout *>(row->layout()) : nullptr;
}

} // namespace

QLabel *DialogHeader::addSubtitle(ModalDialog *dialog, const QString &text)
{
    QHBoxLayout *row = titleRow(dialog);
    QLabel *title = dialog->titleLabel();
    auto *subtitle = new SubtitleLabel(text, title->parentWidget());
    if (!row)
        return subtitle;
    const int at = row->indexOf(title);
    row->removeWidget(title);
    auto *column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(title);
    column->addWidget(subtitle);
    row->insertLayout(at, column, 1);
    return subtitle;
}

void DialogHeader::setSubtitle(QLabel *subtitle, const QString &text)
{
    if (auto *line = dynamic_cast<SubtitleLabel *>(subtitle))
        line->setFullText(text);
}

void DialogHeader::addTrailing(ModalDialog *dialog, QWidget *widget)
{
    if (QHBoxLayout *row = titleRow(dialog)) {
        widget->setParent(dialog->titleLabel()->parentWidget());
        row->addWidget(widget, 0, Qt::AlignTop);
    }
}

} // namespace velto
