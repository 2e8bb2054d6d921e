#pragma once

#include <QWidget>

class QToolButton;

namespace velto {

class TitleBar;

// A page that stands in for a screen not built yet: a title bar with a back
// arrow and the page's title on the light surface. It only closes.
class PlaceholderPage : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kBackButton = "placeholderBackButton";

    // `titleKey` names the title in the text table.
    explicit PlaceholderPage(const char *titleKey, QWidget *parent = nullptr);

    QToolButton *backButton() const;

private:
    TitleBar *m_bar = nullptr;
};

} // namespace velto
