#pragma once

#include <QCoroTask>

namespace velto {

class HomePage;

// The pages the home screen opens, each behind one function so the real
// page replaces its stand-in in one place.
class HomeRoutes {
public:
    HomeRoutes() = delete;

    // Pushes the settings page with the home state's settings and its three
    // callbacks; completes when the page has closed and the custom-pool
    // summary is read again.
    static QCoro::Task<> openSettings(HomePage &home);
    // Pushes the subscriptions page and completes when it has closed.
    static QCoro::Task<> openSubscriptions(HomePage &home);
};

} // namespace velto
