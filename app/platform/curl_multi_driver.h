#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <curl/curl.h>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

class QSocketNotifier;

namespace velto {

// libcurl's functions, the library loaded when the first request needs it:
// with its own dependencies (Kerberos, LDAP, a second TLS stack...) it was a
// good part of what the process loaded before the first frame, which needs
// none of it. Where the library cannot be loaded every function fails (no
// handle, CURLE_FAILED_INIT), so requests fail to set up instead of the
// program ending.
struct CurlApi {
    CURLcode (*global_init)(long flags);
    curl_version_info_data *(*version_info)(CURLversion stamp);
    CURL *(*easy_init)();
    CURLcode (*easy_setopt)(CURL *easy, CURLoption option, ...);
    CURLcode (*easy_getinfo)(CURL *easy, CURLINFO info, ...);
    void (*easy_cleanup)(CURL *easy);
    void (*easy_reset)(CURL *easy);
    const char *(*easy_strerror)(CURLcode code);
    curl_slist *(*slist_append)(curl_slist *list, const char *text);
    void (*slist_free_all)(curl_slist *list);
    CURLM *(*multi_init)();
    CURLMcode (*multi_setopt)(CURLM *multi, CURLMoption option, ...);
    CURLMcode (*multi_add_handle)(CURLM *multi, CURL *easy);
    CURLMcode (*multi_remove_handle)(CURLM *multi, CURL *easy);
    CURLMcode (*multi_socket_action)(CURLM *multi, curl_socket_t socket, int mask, int *running);
    CURLMsg *(*multi_info_read)(CURLM *multi, int *left);
    CURLMcode (*multi_cleanup)(CURLM *multi);
    const char *(*multi_strerror)(CURLMcode code);
};
// The functions, the library loaded at the first call (on any thread).
const CurlApi &curlApi();
// Whether the library has been loaded (start-up checks that it was not).
bool curlLoaded();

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

    // Decides curl's environment for the process, once: the first call
    // decides, later ones change nothing (the driver's first use calls it
    // with the build's own choice). Without keepTlsKeyLog, SSLKEYLOGFILE is
    // taken out of the environment, so curl never opens the file it names
    // (it does so when it starts) and no program started later inherits it.
    // libcurl itself is loaded and started by the first request.
    static void initialiseCurl(bool keepTlsKeyLog);
    // Loads and starts libcurl for the process, once.
    static void startCurl();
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

    // The requests' own limits and wake-ups, on one Qt timer for all of
    // them: a timer per request made every start and stop cost in
    // proportion to the requests in flight (Qt keeps its timers in one
    // sorted list), and ten thousand cancelled at once held the event loop
    // for a second. `wake` runs once, outside the caller's frame, at `due`
    // or on a later turn of the event loop when that has passed; never after
    // cancelWake. Wake-ups due together run a slice per turn, so the event
    // loop goes on between slices.
    using Clock = std::chrono::steady_clock;
    using WakeId = quint64;
    WakeId wakeAt(Clock::time_point due, std::function<void()> wake);
    void cancelWake(WakeId id);

    // What the driver holds now: sockets it has notifiers for (watched or
    // idle), transfers on curl, wake-ups waiting.
    std::size_t watchCount() const { return m_watches.size(); }
    std::size_t watchedCount() const { return m_watches.size() - m_idleWatches; }
    std::size_t runningCount() const { return m_running.size(); }
    std::size_t wakeCount() const { return m_wakeDue.size(); }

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
    void armWakeTimer();
    void runDueWakes();

    CURLM *m_multi = nullptr;
    QTimer m_timer;
    std::map<curl_socket_t, Watch> m_watches;
    // Watches curl does not use now (kept-alive idle connections), counted
    // as they change: counting them over the map made each unwatch cost the
    // number of sockets.
    std::size_t m_idleWatches = 0;
    std::map<CURL *, Running> m_running;
    std::vector<CURL *> m_spareEasy;
    quint64 m_nextSerial = 0;
    bool m_flushPending = false;
    // curl's clock as it last asked (-1: no time-out), set on the timer
    // once curl has returned: a call into curl often moves it several times.
    long m_wantedTimeoutMs = -2;
    int m_insideCurl = 0;

    // Wake-ups in due order; equal times in the order asked.
    std::map<std::pair<Clock::time_point, WakeId>, std::function<void()>> m_wakes;
    std::unordered_map<WakeId, Clock::time_point> m_wakeDue;
    WakeId m_nextWake = 0;
    QTimer m_wakeTimer;
    Clock::time_point m_wakeArmedFor = Clock::time_point::max();
};

} // namespace velto
