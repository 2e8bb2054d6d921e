#pragma once

#include <QObject>
#include <QTimer>
#include <curl/curl.h>
#include <functional>
#include <map>

class QSocketNotifier;

namespace velto {

// libcurl's multi interface run by Qt's event loop: one socket notifier per
// direction for each socket curl watches, and one timer for curl's own
// clock. Every transfer of the thread shares its connection cache.
// A finished transfer is taken off the multi handle before its callback
// runs, and callbacks run only once curl has returned, so a callback may add
// or remove transfers freely.
class CurlMultiDriver : public QObject {
public:
    // The driver of the calling thread, created at first use and never
    // destroyed: curl's handles must not outlive the application object in
    // a static destructor.
    static CurlMultiDriver &instance();

    // Starts `easy`; `done` runs once with its result unless the transfer
    // is removed first. False when curl refused to start it.
    bool add(CURL *easy, std::function<void(CURLcode)> done);
    // Stops `easy` at once: its sockets are no longer watched and its
    // callback never runs. Harmless for a transfer already finished.
    void remove(CURL *easy);
    // Closes the kept-alive connections: at once when nothing runs, else as
    // soon as the running transfers end (new ones open fresh connections
    // until then).
    void closeIdleConnections();

private:
    struct Watch {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };

    CurlMultiDriver();
    void createMulti();
    void recreateMulti();
    static int onSocket(CURL *easy, curl_socket_t socket, int what, void *self, void *socketData);
    static int onTimer(CURLM *multi, long timeoutMs, void *self);
    void watch(curl_socket_t socket, int what);
    void unwatch(curl_socket_t socket);
    void act(curl_socket_t socket, int flags);
    void collectFinished();

    CURLM *m_multi = nullptr;
    QTimer m_timer;
    std::map<curl_socket_t, Watch> m_watches;
    std::map<CURL *, std::function<void(CURLcode)>> m_running;
    bool m_flushPending = false;
};

} // namespace velto
