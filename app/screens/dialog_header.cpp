#include "app/screens/dialog_header.h"

#include "app/ui/fit_label.h"
#include "app/ui/modal_dialog.h"
#include "app/ui/theme.h"

#include <QBoxLayout>
#include <QLabel>

namespace velto {

namespace {

constexpr int kSubtitleMaxLines = 2;

// Broken between words, never more than two lines: the rest ends in an
// ellipsis. Laid out and painted by the kit's fitting label alone, so Qt's
// own wrapping never breaks a fitted line again inside a word.
class SubtitleLabel : public FitLabel {
public:
    SubtitleLabel(const QString &text, QWidget *parent) : FitLabel(text, FitLabel::Mode::Wrap, kSubtitleMaxLines, parent)
    {
        setObjectName(QStringLiteral("dialogSubtitle"));
        setFont(Theme::font(TextRole::Secondary));
        QPalette pal = palette();
        pal.setColor(QPalette::WindowText, Theme::secondaryText());
        setPalette(pal);
        setToolTip(text);
    }

    void setFullText(const QString &text)
    {
        if (text == this->text())
            return;
        setText(text);
        setToolTip(text);
        updateGeometry();
    }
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
