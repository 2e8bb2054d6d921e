#pragma once

#include "app/core/locale_controller.h"

#include <QString>

namespace velto::testing {

// A test's own interface language: a controller made for the test, in force
// (the texts are read in it) while the test lives, holding `choice` from the
// start. `locale()` is the controller, as a root's services give theirs.
class TestLocale {
public:
    explicit TestLocale(const QString &choice = QStringLiteral("en")) { m_controller.setLanguageChoiceSilently(choice); }
    TestLocale(const TestLocale &) = delete;
    TestLocale &operator=(const TestLocale &) = delete;

    LocaleController &operator()() { return m_controller; }

private:
    LocaleController m_controller;
};

} // namespace velto::testing
