/*
 * Answers open() with a single failed signal, unless shutdown() or abort() sets m_done before the
 * timer fires.
 */
#include "tools/vt_engine/refused_stream.h"

#include <QTimer>

namespace velto {

RefusedStream::RefusedStream(const QString &reason, QObject *parent)
    : OutboundStream(parent)
    , m_reason(reason)
{
}

void RefusedStream::open(const QString &, quint16)
{
    QTimer::singleShot(0, this, [this] {
        if (!m_done) {
            m_done = true;
            emit failed(m_reason);
        }
    });
}

} // namespace velto
