#pragma once

#include <QObject>
#include <QTimer>
#include <curl/curl.h>
#include <functional>
#include <map>
#include <vector>

class QSocketNotifier;

namespace velto {

// libcurl's multi interface run by Qt's event loop: one socket notifier per
// direction for each socket curl watches, and one timer for curl's own
// clock. Every transfer of the thread shares its connection cache.
// A finished transfer is taken off the multi handle before its callback
// runs, and callbacks run only once curl has returned, so a callback may add
// or remove transfers freely (and run the caller's code: a transfer removed
// by an earlier callback of the same turn is not reported).
class CurlMultiDriver : public QObject {
public:
    // The driver of the calling thread, created at first use and never
    // destroyed: curl's handles must not outlive the application object in
    // a static destructor.
    static CurlMultiDriver &instance();

    // Starts curl for the process, once: the first call decides, later
    // ones change nothing (the driver's first use calls it with the
    // build's own choice). Without keepTlsKeyLog, SSLKEYLOGFILE is taken out
    // of the environment first, so curl never opens the file it names (it
    // does so when it starts) and no program started later inherits it.
    static void initialiseCurl(bool keepTlsKeyLog);
    // Whether this libcurl can leave a name lookup still running behind
    // when a transfer is removed (CURLOPT_QUICK_EXIT); without it, removing
    // a transfer during a lookup waits for the lookup to end, so the client
    // looks names up itself before curl gets a request.
    static bool canAbandonLookups();

    // An easy handle with every option at its default: one of an earlier
    // request that ended well (reset) when there is one, else a new one.
    // Null when curl cannot make one.
    CURL *takeEasy();
    // Takes `easy` back once its request is over and it is off the multi
    // handle. A handle whose request ended well is reset (every option back
    // to its default) and kept for the next request; any other is closed.
    void giveBackEasy(CURL *easy, bool endedWell);

    // Starts `easy`; `done` runs once with its result unless the transfer
    // is removed first. False when curl refused to start it.
    bool add(CURL *easy, std::function<void(CURLcode)> done);
    // Stops `easy` at once: its sockets are no longer watched and its
    // callback never runs. Harmless for a transfer already finished.
    void remove(CURL *easy);
    // Closes the kept-alive connections: at once when nothing runs, else as
    // soon as the running transfers end (new ones open fresh connections
    // until then). The kept easy handles, with the TLS sessions they
    // remember, are closed at once.
    void closeIdleConnections();

private:
    struct Watch {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
        // False while curl does not watch the socket (an idle kept-alive
        // connection): its notifiers wait disabled for the next request.
        bool watched = false;
    };
    struct Running {
        std::function<void(CURLcode)> done;
        // Tells this transfer apart from a later one on the same handle.
        quint64 serial = 0;
        // Off the multi handle, its callback not yet run.
        bool finished = false;
    };

    CurlMultiDriver();
    void createMulti();
    void recreateMulti();
    static int onSocket(CURL *easy, curl_socket_t socket, int what, void *self, void *socketData);
    static int onTimer(CURLM *multi, long timeoutMs, void *self);
    void watch(curl_socket_t socket, int what);
    void unwatch(curl_socket_t socket);
    void forget(curl_socket_t socket);
    void act(curl_socket_t socket, int flags);
    void applyTimer();
    void collectFinished();

    CURLM *m_multi = nullptr;
    QTimer m_timer;
    std::map<curl_socket_t, Watch> m_watches;
    std::map<CURL *, Running> m_running;
    std::vector<CURL *> m_spareEasy;
    quint64 m_nextSerial = 0;
    bool m_flushPending = false;
    // curl's clock as it last asked (-1: no time-out), set on the timer
    // once curl has returned: a call into curl often moves it several times.
    long m_wantedTimeoutMs = -2;
    int m_insideCurl = 0;
};

} // namespace velto
