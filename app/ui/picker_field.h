#pragma once

#include <QPushButton>

namespace velto {

// A field that opens a picker (a sheet of choices) rather than taking typed
// text: drawn like the kit's drop-down, outlined with a chevron at its end,
// its value (or a placeholder in the secondary ink) elided to one line.
class PickerField : public QPushButton {
    Q_OBJECT
public:
    explicit PickerField(QWidget *parent = nullptr);

    // The shown value; empty shows the placeholder.
    void setValue(const QString &value, const QString &placeholder);
    bool showsPlaceholder() const { return m_placeholder; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_placeholder = false;
};

} // namespace velto
