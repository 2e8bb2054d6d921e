#pragma once

namespace velto {

// A page that decides itself what "back" (Escape, the back arrow) does, for
// example close with its working list as the result. Pages without it are
// simply closed without a result.
class NavigablePage {
public:
    virtual ~NavigablePage() = default;
    // True when the page handled back itself (it usually closes itself
    // through Navigator::close with its result).
    virtual bool handleBack() = 0;
};

} // namespace velto
