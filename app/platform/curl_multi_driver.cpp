#include "app/platform/curl_multi_driver.h"

#include "app/platform/log.h"

#include <QSocketNotifier>
#include <vector>

namespace velto {

CurlMultiDriver &CurlMultiDriver::instance()
{
    static thread_local CurlMultiDriver *driver = new CurlMultiDriver;
    return *driver;
}

CurlMultiDriver::CurlMultiDriver()
{
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK)
        vlog("HTTP", QStringLiteral("curl_global_init failed: %1").arg(QString::fromUtf8(curl_easy_strerror(initialised))));
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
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
    curl_multi_cleanup(m_multi);
    m_timer.stop();
    std::vector<curl_socket_t> left;
    for (const auto &[socket, watch] : m_watches)
        left.push_back(socket);
    for (curl_socket_t socket : left)
        unwatch(socket);
    m_flushPending = false;
    createMulti();
}

bool CurlMultiDriver::add(CURL *easy, std::function<void(CURLcode)> done)
{
    if (m_flushPending)
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    const CURLMcode code = curl_multi_add_handle(m_multi, easy);
    if (code != CURLM_OK) {
        vlog("HTTP", QStringLiteral("curl_multi_add_handle failed: %1").arg(QString::fromUtf8(curl_multi_strerror(code))));
        return false;
    }
    m_running[easy] = std::move(done);
    // Started now rather than on curl's zero time-out a turn of the event
    // loop later: the caller is outside curl, and finishing here only
    // records the result.
    act(CURL_SOCKET_TIMEOUT, 0);
    return true;
}

void CurlMultiDriver::remove(CURL *easy)
{
    if (m_running.erase(easy) == 0)
        return;
    curl_multi_remove_handle(m_multi, easy);
    if (m_running.empty() && m_flushPending)
        recreateMulti();
}

void CurlMultiDriver::closeIdleConnections()
{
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
    // the event loop.
    auto *driver = static_cast<CurlMultiDriver *>(self);
    if (timeoutMs < 0)
        driver->m_timer.stop();
    else
        driver->m_timer.start(int(timeoutMs));
    return 0;
}

void CurlMultiDriver::watch(curl_socket_t socket, int what)
{
    Watch &watch = m_watches[socket];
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

void CurlMultiDriver::unwatch(curl_socket_t socket)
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
    const CURLMcode code = curl_multi_socket_action(m_multi, socket, flags, &running);
    if (code != CURLM_OK)
        vlog("HTTP", QStringLiteral("curl_multi_socket_action failed: %1").arg(QString::fromUtf8(curl_multi_strerror(code))));
    collectFinished();
}

void CurlMultiDriver::collectFinished()
{
    std::vector<std::pair<std::function<void(CURLcode)>, CURLcode>> finished;
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL *easy = message->easy_handle;
        const CURLcode result = message->data.result;
        auto found = m_running.find(easy);
        if (found == m_running.end())
            continue;
        finished.emplace_back(std::move(found->second), result);
        m_running.erase(found);
        // Off the multi handle first: its connection goes back to the cache
        // (or is closed) before anyone hears of the end.
        curl_multi_remove_handle(m_multi, easy);
    }
    if (m_running.empty() && m_flushPending)
        recreateMulti();
    for (auto &[callback, result] : finished)
        callback(result);
}

} // namespace velto
