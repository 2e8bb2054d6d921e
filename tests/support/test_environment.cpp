#include "support/test_environment.h"

#include "support/async_test.h"

#include "app/platform/clock.h"
#include "app/platform/deployment.h"
#include "app/platform/preference_store.h"

#include <QApplication>

namespace velto::testing {

QCoreApplication &ensureApp(bool widgets)
{
    installBackgroundWorkGuard();
    if (auto *existing = QCoreApplication::instance())
        return *existing;
    static int argc = 1;
    static char name[] = "velto_tests";
    static char *argv[] = {name, nullptr};
    if (widgets) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static QApplication app(argc, argv);
        return app;
    }
    static QCoreApplication app(argc, argv);
    return app;
}

TempPreferences::TempPreferences()
{
    PreferenceStore::useFileForTesting(filePath());
    Clock::resetForTesting();
}

TempPreferences::~TempPreferences()
{
    Clock::resetForTesting();
    resetDeploymentForTesting();
    PreferenceStore::useFileForTesting(m_dir.path() + QStringLiteral("/discarded.json"));
}

QString TempPreferences::filePath() const
{
    return m_dir.path() + QStringLiteral("/preferences.json");
}

} // namespace velto::testing
