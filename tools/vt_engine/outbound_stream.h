#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace velto {

// A byte stream to a destination through one outbound. Signals are always
// emitted from the event loop, never inside open() or send().
class OutboundStream : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~OutboundStream() override = default;

    virtual void open(const QString &host, quint16 port) = 0;
    virtual void send(const QByteArray &data) = 0;
    // Flushes what was sent, then closes.
    virtual void shutdown() = 0;
    // Closes at once; no more signals.
    virtual void abort() = 0;
    // While paused, received() is held back, so a slow client is not
    // buffered without bound.
    virtual void setPaused(bool paused) = 0;
    // Bytes accepted by send() that have not reached the network yet.
    virtual qint64 pendingBytes() const = 0;

signals:
    void opened();
    void received(const QByteArray &data);
    void failed(const QString &reason);
    void finished();
    // Some pending bytes went out.
    void written();
};

} // namespace velto
