#pragma once

namespace velto {

// A screen whose fixed texts come from the text table; the root of the
// interface calls retranslateUi on every screen of the navigation stack and
// every open sheet and dialog when the language changes, so a language change
// never recreates a screen or its state.
class Retranslatable {
public:
    virtual ~Retranslatable() = default;
    virtual void retranslateUi() = 0;
};

} // namespace velto
