#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QLayout;

namespace velto {

// Texts of a sheet or dialog that must follow the interface language while
// it is open: `apply` sets them from their keys and parameters now and again
// after every language change, for as long as `owner` lives. Screens keep
// keys and parameters, never finished strings, so this is all a language
// change needs.
void followLanguage(QObject *owner, std::function<void()> apply);

// A name that a wrapped line must not break inside ("Smart Split",
// "スマート分流", "VT-1B71...88D7F5"): its spaces become no-break spaces and
// a word joiner stands between ideographs and kana and after a hyphen or
// dot, so a header breaks between words.
QString keepTogether(const QString &name);

// Empties a layout that is built again (a language change): its widgets go
// at once from the widget tree, so lookups find only the new ones, and are
// deleted later, as the event that led here may come from one of them.
void clearLayout(QLayout *layout);

} // namespace velto
