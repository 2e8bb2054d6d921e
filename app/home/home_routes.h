#pragma once

#include <QCoroTask>
#include <functional>

class QWidget;

namespace velto {

class HomePage;

// The pages the home screen opens. They live in other folders, so the shell
// installs the way to each at start (installScreenEntries); until then
// nothing opens.
class HomeRoutes {
public:
    HomeRoutes() = delete;

    // Pushes the settings page with the home state's settings and its three
    // callbacks and completes when it has closed.
    using SettingsOpener = std::function<QCoro::Task<>(HomePage &home)>;
    // Pushes the subscriptions page over `context` and completes when it has
    // closed.
    using SubscriptionsOpener = std::function<QCoro::Task<>(QWidget *context)>;

    static void install(SettingsOpener settings, SubscriptionsOpener subscriptions);

    // The settings page, then the custom-pool summary read again.
    static QCoro::Task<> openSettings(HomePage &home);
    // The subscriptions page, then the custom-pool summary read again.
    static QCoro::Task<> openSubscriptions(HomePage &home);
};

} // namespace velto
