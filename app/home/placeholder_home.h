#pragma once

#include "app/ui/root_app.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace velto {

// Stands in for the home screen until the connection screen lands: shows the
// product, the idle status and a (disabled) connect button in the current
// language.
class PlaceholderHome : public QWidget, public Retranslatable {
    Q_OBJECT
public:
    explicit PlaceholderHome(QWidget *parent = nullptr);
    void retranslateUi() override;

private:
    QLabel *m_title = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_connect = nullptr;
};

} // namespace velto
