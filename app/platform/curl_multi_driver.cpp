#include "app/platform/curl_multi_driver.h"

#include "app/platform/http_client.h"
#include "app/platform/log.h"

#include <QSocketNotifier>
#include <QtGlobal>
#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

namespace velto {

namespace {

// Easy handles kept for the next requests: enough for the few requests a
// client runs at once, few enough that their buffers stay small.
constexpr std::size_t kMaxSpareEasyHandles = 4;
// Sockets of idle kept-alive connections whose notifiers wait, disabled,
// for the next request; beyond this they are deleted.
constexpr std::size_t kMaxIdleWatches = 8;
// curl has not asked for another time-out since the last one was set.
constexpr long kTimeoutUnchanged = -2;
// The oldest libcurl with every option the client needs (CMake asks for
// the same at build time); a system one may still be older at run time.
constexpr unsigned kOldestUsableVersion = 0x075500;
// The first libcurl with CURLOPT_QUICK_EXIT.
constexpr unsigned kQuickExitVersion = 0x075700;

std::once_flag g_curlStarted;
bool g_canAbandonLookups = false;

} // namespace

CurlMultiDriver &CurlMultiDriver::instance()
{
    static thread_local CurlMultiDriver *driver = new CurlMultiDriver;
    return *driver;
}

void CurlMultiDriver::initialiseCurl(bool keepTlsKeyLog)
{
    std::call_once(g_curlStarted, [keepTlsKeyLog] {
        if (!keepTlsKeyLog && qEnvironmentVariableIsSet("SSLKEYLOGFILE")) {
            vlog("HTTP", QStringLiteral("SSLKEYLOGFILE ignored: only a debug build writes TLS secrets"));
            qunsetenv("SSLKEYLOGFILE");
        }
        const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (initialised != CURLE_OK)
            vlog("HTTP", QStringLiteral("curl_global_init failed: %1").arg(QString::fromUtf8(curl_easy_strerror(initialised))));
        const curl_version_info_data *version = curl_version_info(CURLVERSION_NOW);
        if (version && version->version_num < kOldestUsableVersion)
            vlog("HTTP", QStringLiteral("libcurl %1 is older than 7.85: requests will fail to set up")
                             .arg(QString::fromUtf8(version->version)));
        g_canAbandonLookups = version && version->version_num >= kQuickExitVersion
            && LIBCURL_VERSION_NUM >= kQuickExitVersion;
        if (!g_canAbandonLookups)
            vlog("HTTP", QStringLiteral("libcurl %1 cannot leave a name lookup behind: names are looked up before "
                                        "curl gets a request")
                             .arg(QString::fromUtf8(version ? version->version : "?")));
    });
}

bool CurlMultiDriver::canAbandonLookups()
{
    return g_canAbandonLookups;
}

CurlMultiDriver::CurlMultiDriver()
{
    initialiseCurl(HttpClient::writesTlsKeyLog(HttpClient::kThisBuild));
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    m_spareEasy.reserve(kMaxSpareEasyHandles);
    createMulti();
}

void CurlMultiDriver::createMulti()
{
    m_multi = curl_multi_init();
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlMultiDriver::onSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlMultiDriver::onTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
}

// Closing the multi handle is the one way to close curl's cached
// connections; only done while no transfer runs on it.
void CurlMultiDriver::recreateMulti()
{
    ++m_insideCurl;
    curl_multi_cleanup(m_multi);
    --m_insideCurl;
    m_timer.stop();
    m_wantedTimeoutMs = kTimeoutUnchanged;
    std::vector<curl_socket_t> left;
    for (const auto &[socket, watch] : m_watches)
        left.push_back(socket);
    for (curl_socket_t socket : left)
        forget(socket);
    m_flushPending = false;
    createMulti();
}

CURL *CurlMultiDriver::takeEasy()
{
    if (m_spareEasy.empty())
        return curl_easy_init();
    CURL *easy = m_spareEasy.back();
    m_spareEasy.pop_back();
    return easy;
}

void CurlMultiDriver::giveBackEasy(CURL *easy, bool endedWell)
{
    if (!easy)
        return;
    remove(easy);
    // A reused handle must carry nothing of its last request: reset sets
    // every option back to its default (it keeps the handle's buffers and
    // remembered TLS sessions). A handle of a failed or stopped request is
    // not worth the doubt.
    if (!endedWell || m_spareEasy.size() >= kMaxSpareEasyHandles) {
        curl_easy_cleanup(easy);
        return;
    }
    curl_easy_reset(easy);
    m_spareEasy.push_back(easy);
}

bool CurlMultiDriver::add(CURL *easy, std::function<void(CURLcode)> done)
{
    if (m_flushPending)
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    ++m_insideCurl;
    const CURLMcode code = curl_multi_add_handle(m_multi, easy);
    --m_insideCurl;
    if (code != CURLM_OK) {
        applyTimer();
        vlog("HTTP", QStringLiteral("curl_multi_add_handle failed: %1").arg(QString::fromUtf8(curl_multi_strerror(code))));
        return false;
    }
    m_running[easy] = Running{std::move(done), ++m_nextSerial, false};
    // Started now rather than on curl's zero time-out a turn of the event
    // loop later: the caller is outside curl. A transfer that ends here is
    // reported here, inside the caller's add().
    act(CURL_SOCKET_TIMEOUT, 0);
    return true;
}

void CurlMultiDriver::remove(CURL *easy)
{
    auto found = m_running.find(easy);
    if (found == m_running.end())
        return;
    const bool onMulti = !found->second.finished;
    m_running.erase(found);
    if (onMulti) {
        ++m_insideCurl;
        curl_multi_remove_handle(m_multi, easy);
        --m_insideCurl;
    }
    if (m_running.empty() && m_flushPending)
        recreateMulti();
    else if (onMulti)
        applyTimer();
}

void CurlMultiDriver::closeIdleConnections()
{
    for (CURL *easy : m_spareEasy)
        curl_easy_cleanup(easy);
    m_spareEasy.clear();
    if (m_running.empty())
        recreateMulti();
    else
        m_flushPending = true;
}

int CurlMultiDriver::onSocket(CURL *, curl_socket_t socket, int what, void *self, void *)
{
    auto *driver = static_cast<CurlMultiDriver *>(self);
    if (what == CURL_POLL_REMOVE)
        driver->unwatch(socket);
    else
        driver->watch(socket, what);
    return 0;
}

int CurlMultiDriver::onTimer(CURLM *, long timeoutMs, void *self)
{
    // Never act from inside curl: a zero time-out runs on the next turn of
    // the event loop. Set once curl returns, for the last value it asked.
    auto *driver = static_cast<CurlMultiDriver *>(self);
    driver->m_wantedTimeoutMs = timeoutMs;
    if (driver->m_insideCurl == 0)
        driver->applyTimer();
    return 0;
}

void CurlMultiDriver::applyTimer()
{
    if (m_wantedTimeoutMs == kTimeoutUnchanged)
        return;
    if (m_wantedTimeoutMs < 0)
        m_timer.stop();
    else
        m_timer.start(int(std::min<long>(m_wantedTimeoutMs, std::numeric_limits<int>::max())));
    // Applied once: curl calls again whenever its next time-out changes.
    m_wantedTimeoutMs = kTimeoutUnchanged;
}

void CurlMultiDriver::watch(curl_socket_t socket, int what)
{
    Watch &watch = m_watches[socket];
    watch.watched = true;
    const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    if (wantRead && !watch.read) {
        watch.read = new QSocketNotifier(qintptr(socket), QSocketNotifier::Read, this);
        connect(watch.read, &QSocketNotifier::activated, this, [this, socket] { act(socket, CURL_CSELECT_IN); });
    }
    if (wantWrite && !watch.write) {
        watch.write = new QSocketNotifier(qintptr(socket), QSocketNotifier::Write, this);
        connect(watch.write, &QSocketNotifier::activated, this, [this, socket] { act(socket, CURL_CSELECT_OUT); });
    }
    if (watch.read)
        watch.read->setEnabled(wantRead);
    if (watch.write)
        watch.write->setEnabled(wantWrite);
}

// curl no longer watches the socket: most often a kept-alive connection
// going idle until the next request. Its notifiers are disabled and kept
// for then (a socket number curl reuses later is the same descriptor to
// them); only beyond a few idle ones are notifiers deleted.
void CurlMultiDriver::unwatch(curl_socket_t socket)
{
    auto found = m_watches.find(socket);
    if (found == m_watches.end())
        return;
    for (QSocketNotifier *notifier : {found->second.read, found->second.write}) {
        if (notifier)
            notifier->setEnabled(false);
    }
    found->second.watched = false;
    std::size_t idle = 0;
    for (const auto &[watchedSocket, watch] : m_watches)
        idle += watch.watched ? 0 : 1;
    if (idle > kMaxIdleWatches)
        forget(socket);
}

void CurlMultiDriver::forget(curl_socket_t socket)
{
    auto found = m_watches.find(socket);
    if (found == m_watches.end())
        return;
    // Possibly inside the notifier's own signal: disabled now, deleted later.
    for (QSocketNotifier *notifier : {found->second.read, found->second.write}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->disconnect(this);
            notifier->deleteLater();
        }
    }
    m_watches.erase(found);
}

void CurlMultiDriver::act(curl_socket_t socket, int flags)
{
    int running = 0;
    ++m_insideCurl;
    const CURLMcode code = curl_multi_socket_action(m_multi, socket, flags, &running);
    --m_insideCurl;
    if (code != CURLM_OK)
        vlog("HTTP", QStringLiteral("curl_multi_socket_action failed: %1").arg(QString::fromUtf8(curl_multi_strerror(code))));
    collectFinished();
}

void CurlMultiDriver::collectFinished()
{
    struct Finished {
        CURL *easy;
        quint64 serial;
        CURLcode result;
    };
    std::vector<Finished> finished;
    int left = 0;
    ++m_insideCurl;
    while (CURLMsg *message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL *easy = message->easy_handle;
        const CURLcode result = message->data.result;
        auto found = m_running.find(easy);
        if (found == m_running.end() || found->second.finished)
            continue;
        finished.push_back({easy, found->second.serial, result});
        found->second.finished = true;
        // Off the multi handle first: its connection goes back to the cache
        // (or is closed) before anyone hears of the end.
        curl_multi_remove_handle(m_multi, easy);
    }
    --m_insideCurl;
    applyTimer();
    // A callback runs its caller's code, which may remove (and even reuse
    // the handle of) a transfer reported later in this list: each is looked
    // up again, and only the very transfer that finished is told.
    for (const Finished &end : finished) {
        auto found = m_running.find(end.easy);
        if (found == m_running.end() || found->second.serial != end.serial)
            continue;
        std::function<void(CURLcode)> done = std::move(found->second.done);
        m_running.erase(found);
        done(end.result);
    }
    if (m_running.empty() && m_flushPending)
        recreateMulti();
}

} // namespace velto
