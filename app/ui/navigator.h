#pragma once

#include "app/ui/pending_result.h"

#include <QObject>
#include <QPointer>
#include <QVariant>

#include <map>
#include <optional>

#include <QStackedWidget>
class QWidget;

namespace velto {

// Page routes inside one window: a stack whose bottom page (the home screen)
// is never closed. A page is pushed over the current one; whoever pushed it
// may await its result, which it hands over when it closes (nothing when it
// is closed by back or removed any other way).
class Navigator : public QObject {
    Q_OBJECT
public:
    explicit Navigator(QStackedWidget *stack, QObject *parent = nullptr);

    // Pushes `page` (the navigator takes it) and shows it.
    void push(QWidget *page);
    // Pushes `page` and completes when it has closed, with its result.
    QCoro::Task<std::optional<QVariant>> pushForResult(QWidget *page);

    // Closes `page` and every page above it; `page` hands over `result`.
    // False for the bottom page or a page not on the stack.
    bool close(QWidget *page, std::optional<QVariant> result = std::nullopt);
    // Closes the top page (never the bottom one).
    bool pop(std::optional<QVariant> result = std::nullopt);
    // Back (Escape, the back arrow): the top page decides when it is a
    // NavigablePage, else it closes without a result. False at the bottom.
    bool back();

    int depth() const;
    QWidget *top() const;
    QWidget *bottom() const;
    QStackedWidget *stack() const { return m_stack; }

    // Widgets under `area` (the layer of sheets and dialogs over the stack)
    // find this navigator through of() too.
    void serveArea(QWidget *area);

    // The navigator whose stack (or served area) holds `widget`, if any.
    static Navigator *of(QWidget *widget);

signals:
    void topChanged(QWidget *top);

private:
    void forget(QWidget *page);

    QPointer<QStackedWidget> m_stack;
    std::map<QWidget *, PendingResult<QVariant>> m_results;
};

} // namespace velto
