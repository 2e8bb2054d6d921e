#pragma once

#include "tools/vt_engine/outbound_stream.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QUrl>
#include <functional>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace velto {

// One delay test: an HTTP GET of the test URL through a stream, timed from
// the dial to the status line. Status 200 or 204 is a success. An https URL
// is spoken over TLS inside the stream; the peer certificate is not checked,
// since only the round trip is measured and nothing is sent but the GET.
class DelayProbe : public QObject {
    Q_OBJECT
public:
    struct Result {
        int delayMs = 0; // above 0 on success
        bool timedOut = false;
        QString error;
    };
    using Callback = std::function<void(const Result &)>;

    // Takes ownership of the stream; deletes itself after the callback. A
    // probe whose parent goes first ends without calling back.
    static void run(OutboundStream *stream, const QUrl &url, int timeoutMs, Callback callback, QObject *parent);

    ~DelayProbe() override;

private:
    DelayProbe(OutboundStream *stream, const QUrl &url, int timeoutMs, Callback callback, QObject *parent);
    void start();
    void onOpened();
    void onReceived(const QByteArray &data);
    void onPlain(const QByteArray &data);
    void pumpTls();
    void flushTls();
    void finish(Result result);

    OutboundStream *m_stream;
    QUrl m_url;
    int m_timeoutMs;
    Callback m_callback;
    QTimer m_timer;
    QElapsedTimer m_clock;
    QByteArray m_response;
    bool m_done = false;
    bool m_tls = false;
    bool m_handshakeDone = false;
    SSL_CTX *m_sslCtx = nullptr;
    SSL *m_ssl = nullptr;
};

} // namespace velto
