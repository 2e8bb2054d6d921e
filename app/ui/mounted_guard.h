#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

namespace velto {

// "Is the screen still shown?" for asynchronous completions. Tied to a
// widget's lifetime: false once the widget is deleted, or once the kit has
// closed it (a popped page, a closed sheet or dialog whose deletion is still
// pending). The logic library takes it as a plain std::function<bool()>, so
// it needs no widget type.
class MountedGuard {
public:
    // The property the kit sets on a screen it has closed.
    static constexpr const char *kUnmountedProperty = "velto_unmounted";

    MountedGuard() = default;
    explicit MountedGuard(QWidget *widget) : m_widget(widget) {}

    bool isMounted() const { return isMounted(m_widget); }
    explicit operator bool() const { return isMounted(); }
    QWidget *widget() const { return m_widget; }

    // The check as the logic library takes it; it stays valid after the
    // guard itself is gone.
    std::function<bool()> check() const
    {
        QPointer<QWidget> widget = m_widget;
        return [widget] { return isMounted(widget); };
    }

    // Called by the kit when it closes a screen.
    static void markUnmounted(QWidget *widget)
    {
        if (widget)
            widget->setProperty(kUnmountedProperty, true);
    }

private:
    static bool isMounted(const QPointer<QWidget> &widget)
    {
        if (widget.isNull())
            return false;
        for (const QWidget *w = widget.data(); w; w = w->parentWidget())
            if (w->property(kUnmountedProperty).toBool())
                return false;
        return true;
    }

    QPointer<QWidget> m_widget;
};

} // namespace velto
