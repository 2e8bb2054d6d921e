#pragma once

#include <QObject>

namespace velto {

// Tells the holders of the store's group list that a change landed in it
// (a merge from a page closed meanwhile, the auto-update, another page).
class SubscriptionListEvents : public QObject {
    Q_OBJECT
public:
    static SubscriptionListEvents &instance();

signals:
    void changed();
};

} // namespace velto
