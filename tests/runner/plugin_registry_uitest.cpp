#include "app/shell/app_services.h"
#include "app/core/locale_controller.h"
#include "app/platform/preference_store.h"
#include "app/shell/app_entry.h"
#include "app/shell/plugin_registry.h"
#include "app/shell/root_app.h"
#include "macos/Runner/app_delegate.h"
#include "macos/Runner/generated_plugin_registrant.h"
#include "macos/Runner/main_host_window.h"
#include "macos/Runner/preferences_plugin.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QInputDevice>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

using namespace velto;

namespace {

// Running the event loop makes the toolkit register a pointing device owned
// by the (function-static) application object; the toolkit's list of devices
// must then outlive that object, so it is created first, before main.
const QList<const QInputDevice *> kInputDevicesBeforeTheApplication = QInputDevice::devices();

const QStringList kHostPluginOrder = {QStringLiteral("screen_info"), QStringLiteral("key_value_preferences"),
                                      QStringLiteral("tray"), QStringLiteral("window_manager")};

// The application's data folder, and so the preference store, under a
// temporary XDG data home for the lifetime of the object.
class TempDataHome {
public:
    TempDataHome()
    {
        velto::testing::ensureApp(true);
        m_saved = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.path()));
        QApplication::setApplicationName(QStringLiteral("Velto"));
        QApplication::setOrganizationName(QStringLiteral("Velto"));
    }
    ~TempDataHome()
    {
        if (m_saved.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", m_saved);
    }
    QString storeFile() const { return m_dir.path() + QStringLiteral("/Velto/Velto/preferences.json"); }

private:
    QTemporaryDir m_dir;
    QByteArray m_saved;
};

// Records every call, answers like the host's plugin of the same name.
class RecordingPlugin : public NativePlugin {
public:
    RecordingPlugin(QStringList &calls, QString name, std::optional<QString> storeFile)
        : m_calls(calls), m_name(std::move(name)), m_storeFile(std::move(storeFile))
    {
    }
    std::optional<QVariant> handleCall(const QString &method, const QVariantMap &) override
    {
        m_calls << m_name + QLatin1Char('.') + method;
        if (m_storeFile && method == QLatin1String(kPreferencesStoreFileMethod))
            return QVariant(*m_storeFile);
        return std::nullopt;
    }

private:
    QStringList &m_calls;
    QString m_name;
    std::optional<QString> m_storeFile;
};

} // namespace

TEST(PluginRegistry, HostRegistersItsFourPluginsInOrder)
{
    TempDataHome home;
    PluginRegistry registry;
    RegisterGeneratedPlugins(registry);
    EXPECT_EQ(registry.pluginNames(), kHostPluginOrder);
    for (const QString &name : kHostPluginOrder)
        EXPECT_NE(registry.plugin(name), nullptr) << name.toStdString();
}

TEST(PluginRegistry, ANameIsTakenOnceAndTheFirstPluginStays)
{
    TempDataHome home;
    PluginRegistry registry;
    RegisterGeneratedPlugins(registry);
    NativePlugin *first = registry.plugin(QStringLiteral("key_value_preferences"));

    RegisterGeneratedPlugins(registry);
    EXPECT_EQ(registry.registrarForPlugin(QStringLiteral("key_value_preferences")), nullptr);
    EXPECT_EQ(registry.registrarForPlugin(QString()), nullptr);
    EXPECT_EQ(registry.pluginNames(), kHostPluginOrder);
    EXPECT_EQ(registry.plugin(QStringLiteral("key_value_preferences")), first);

    // A registrar hands over one plugin only.
    PluginRegistrar *registrar = registry.registrarForPlugin(QStringLiteral("extra"));
    ASSERT_NE(registrar, nullptr);
    EXPECT_EQ(registrar->pluginName(), "extra");
    QStringList calls;
    registrar->addPlugin(std::make_unique<RecordingPlugin>(calls, QStringLiteral("a"), std::nullopt));
    NativePlugin *kept = registry.plugin(QStringLiteral("extra"));
    registrar->addPlugin(std::make_unique<RecordingPlugin>(calls, QStringLiteral("b"), std::nullopt));
    EXPECT_EQ(registry.plugin(QStringLiteral("extra")), kept);
}

TEST(PluginRegistry, OnlyThePreferencesPluginAnswers)
{
    TempDataHome home;
    PluginRegistry registry;
    RegisterGeneratedPlugins(registry);
    struct Case {
        const char *plugin;
        const char *method;
        bool answers;
    };
    const Case cases[] = {
        {"key_value_preferences", "storeFile", true},
        {"key_value_preferences", "getAll", false},
        {"key_value_preferences", "", false},
        {"screen_info", "storeFile", false},
        {"screen_info", "getAllDisplays", false},
        {"tray", "setIcon", false},
        {"window_manager", "setSize", false},
        {"no_such_plugin", "storeFile", false},
    };
    for (const Case &c : cases) {
        const auto answer = registry.call(QString::fromLatin1(c.plugin), QString::fromLatin1(c.method));
        EXPECT_EQ(answer.has_value(), c.answers) << c.plugin << "." << c.method;
    }
    EXPECT_EQ(registry.preferenceStoreFile(), home.storeFile());
    EXPECT_EQ(PreferencesPlugin::storeFile(), home.storeFile());
}

TEST(PluginRegistry, WithoutAPreferencesPluginThereIsNoStoreFile)
{
    PluginRegistry registry;
    EXPECT_EQ(registry.preferenceStoreFile(), std::nullopt);
    QStringList calls;
    // A plugin under the name that names no file (or not a text) is no store.
    registry.registrarForPlugin(QStringLiteral("key_value_preferences"))
        ->addPlugin(std::make_unique<RecordingPlugin>(calls, QStringLiteral("prefs"), QString()));
    EXPECT_EQ(registry.preferenceStoreFile(), std::nullopt);
}

// The whole start as the host runs it: the window from its interface file,
// the plugins, then the application's entry point, which reads its settings
// from the store the preferences plugin names and calls no other plugin.
TEST(HostWindow, EntryPointStartsTheApplicationOnThePreferencesPluginsStore)
{
    TempDataHome home;
    velto::testing::TempPreferences fallback; // the store goes back to a scratch file afterwards
    QTemporaryDir storeDir;
    const QString storeFile = storeDir.path() + QStringLiteral("/prefs/preferences.json");
    QDir().mkpath(storeDir.path() + QStringLiteral("/prefs"));
    {
        QFile file(storeFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"velto_app_locale":"ja"})");
    }

    // Recording plugins take the four names first, so the window's own
    // registrations are refused and every call the application makes is seen.
    static QStringList calls; // the application's registry keeps the plugins
    auto &registry = *velto_plugin_registry();
    ASSERT_EQ(&registry, &AppServices::ofApplication().plugins());
    for (const QString &name : kHostPluginOrder) {
        const bool prefs = name == QLatin1String(kPreferencesPluginName);
        registry.registrarForPlugin(name)->addPlugin(
            std::make_unique<RecordingPlugin>(calls, name, prefs ? std::optional(storeFile) : std::nullopt));
    }

    MainHostWindow window(registry);
    EXPECT_EQ(window.size(), QSize(420, 760));
    EXPECT_EQ(window.minimumSize(), QSize(380, 640));
    EXPECT_EQ(window.windowTitle(), "Velto");
    EXPECT_FALSE(window.isVisible());

    ASSERT_EQ(velto_app_main(&window), 0);
    ASSERT_TRUE(velto::testing::waitUntil([&] { return window.isVisible(); }));
    // The menu bar follows the first frame.
    EXPECT_TRUE(velto::testing::waitUntil([&] {
        const auto *bar = qobject_cast<QMenuBar *>(window.menuWidget());
        return bar && !bar->actions().isEmpty();
    }));
    EXPECT_EQ(PreferenceStore::instance().filePath(), storeFile);
    EXPECT_EQ(AppServices::ofApplication().locale().languageChoice(), "ja");
    ASSERT_NE(RootApp::current(), nullptr);
    EXPECT_EQ(RootApp::current()->window(), &window);
    EXPECT_NE(window.centralWidget(), nullptr);
    EXPECT_EQ(window.size(), QSize(420, 760));
    EXPECT_EQ(window.windowTitle(), "Velto");
    EXPECT_EQ(calls, QStringList{QStringLiteral("key_value_preferences.storeFile")});

    EXPECT_EQ(velto_app_main(nullptr), 1);
    AppServices::ofApplication().locale().setLanguageChoiceSilently(QStringLiteral("system"));
}

// Quit and Close Window both close the window, and the application's event
// loop ends with its last window, as the delegate answers.
TEST(HostWindow, QuitAndCloseEndTheApplicationWithTheLastWindow)
{
    constexpr int kLoopLimitMs = 3000;
    TempDataHome home;
    const AppDelegate delegate;
    QApplication::setQuitOnLastWindowClosed(delegate.applicationShouldTerminateAfterLastWindowClosed());
    for (const char *actionName : {"actionQuit", "actionClose"}) {
        SCOPED_TRACE(actionName);
        PluginRegistry registry;
        MainHostWindow window(registry);
        window.show();
        auto *action = window.findChild<QAction *>(QString::fromLatin1(actionName));
        ASSERT_NE(action, nullptr);
        bool timedOut = false;
        QTimer::singleShot(0, action, &QAction::trigger);
        QTimer::singleShot(kLoopLimitMs, &window, [&] {
            timedOut = true;
            QApplication::exit(1);
        });
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_FALSE(timedOut);
        EXPECT_FALSE(window.isVisible());
    }
}
