/*
 * Lays out the product name, a round connect button that stays disabled and a status line in one
 * column; the constructor calls retranslateUi() for the first texts, and later calls replace them
 * in place.
 */
#include "app/home/placeholder_home.h"

#include "app/core/text_table.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velto {

PlaceholderHome::PlaceholderHome(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 48, 32, 48);
    layout->setSpacing(24);
    m_title = new QLabel(QStringLiteral("Velto"), this);
    QFont f = m_title->font();
    f.setPointSize(28);
    f.setBold(true);
    m_title->setFont(f);
    m_title->setAlignment(Qt::AlignCenter);
    m_connect = new QPushButton(this);
    m_connect->setFixedSize(160, 160);
    m_connect->setEnabled(false);
    // The radius of 80 px is half the fixed 160 px side, which makes the button a circle; change
    // both together.
    m_connect->setStyleSheet(QStringLiteral(
        "QPushButton { border-radius: 80px; background: #3F51B5; color: white; font-size: 18px; }"
        "QPushButton:disabled { background: #9FA8DA; }"));
    m_status = new QLabel(this);
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setWordWrap(true);
    // Spare height is split 1 to 2 above and below, so the content sits above the middle.
    layout->addStretch(1);
    layout->addWidget(m_title);
    layout->addWidget(m_connect, 0, Qt::AlignHCenter);
    layout->addWidget(m_status);
    layout->addStretch(2);
    retranslateUi();
}

void PlaceholderHome::retranslateUi()
{
    m_connect->setText(velto::tr("connect_btn"));
    m_status->setText(velto::tr("status_idle"));
}

} // namespace velto
