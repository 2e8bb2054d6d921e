#pragma once

#include "tools/vt_engine/outbound_stream.h"

namespace velto {

// The stream of an outbound that never carries traffic: "block", and the
// protocols this engine lists but cannot speak. It fails on the next turn
// of the event loop with the given reason.
class RefusedStream : public OutboundStream {
    Q_OBJECT
public:
    RefusedStream(const QString &reason, QObject *parent = nullptr);
    void open(const QString &host, quint16 port) override;
    void send(const QByteArray &) override { }
    void shutdown() override { m_done = true; }
    void abort() override { m_done = true; }
    void setPaused(bool) override { }
    qint64 pendingBytes() const override { return 0; }

private:
    QString m_reason;
    bool m_done = false;
};

} // namespace velto
