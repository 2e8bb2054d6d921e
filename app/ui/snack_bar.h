#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>

class QLabel;
class QWidget;

namespace velto {

enum class SnackStyle {
    Normal, // #323232 with white text
    Error,  // the red snack bars
};

// The window's snack bars: one at a time at the bottom centre, each for four
// seconds, in the order they were asked for; later ones wait their turn.
class SnackBarQueue : public QObject {
    Q_OBJECT
public:
    // A widget at a screen's bottom edge with this property set to true
    // (a summary bar) stays in sight: while it is shown, the bar sits above it.
    static constexpr const char *kKeepClearProperty = "velto_keep_clear_of_snack_bar";

    // The queue of the window `anyWidgetInWindow` belongs to (made on first use).
    static SnackBarQueue *of(QWidget *anyWidgetInWindow);

    void show(const QString &text, SnackStyle style = SnackStyle::Normal);

    // The message on screen ends now and the next one, if any, takes its
    // place. The four-second timer calls this; tests call it directly.
    void expireCurrent();

    bool isShowing() const { return m_view != nullptr; }
    QString currentText() const;
    SnackStyle currentStyle() const { return m_currentStyle; }
    int pendingCount() const { return int(m_pending.size()); }
    QWidget *currentView() const { return m_view; }
    // Time left for the message on screen (its timer's remaining time).
    std::chrono::milliseconds remaining() const;

signals:
    void shown(const QString &text);
    void expired(const QString &text);

private:
    explicit SnackBarQueue(QWidget *host);
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showNext();
    void place();

    struct Message {
        QString text;
        SnackStyle style;
    };

    QPointer<QWidget> m_host;
    std::deque<Message> m_pending;
    QWidget *m_view = nullptr;
    QLabel *m_label = nullptr;
    SnackStyle m_currentStyle = SnackStyle::Normal;
    QTimer m_timer;
};

// Shorthand: a snack bar in the window of `context`.
void showSnackBar(QWidget *context, const QString &text, SnackStyle style = SnackStyle::Normal);

} // namespace velto
