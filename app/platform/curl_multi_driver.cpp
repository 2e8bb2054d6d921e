#include "app/platform/curl_multi_driver.h"

#include "app/platform/http_client.h"
#include "app/platform/log.h"

#include <QLibrary>
#include <QSocketNotifier>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <type_traits>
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
// Wake-ups run in one turn of the event loop for at most this long; the
// rest run on the next turns, so ten thousand requests cancelled at once
// end without holding the window.
constexpr std::chrono::milliseconds kWakeSlice{8};
// The clock is read once per this many wake-ups while a slice runs.
constexpr int kWakesPerClockRead = 32;

std::once_flag g_environmentDecided;
std::once_flag g_curlStarted;
bool g_canAbandonLookups = false;

// What requests get where libcurl cannot be loaded: every call fails.
CURLcode failInit(long) { return CURLE_FAILED_INIT; }
curl_version_info_data *noVersion(CURLversion) { return nullptr; }
CURL *noEasy() { return nullptr; }
CURLcode failEasyOption(CURL *, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLcode failEasyInfo(CURL *, CURLINFO, ...) { return CURLE_FAILED_INIT; }
void ignoreEasy(CURL *) {}
const char *missingText(CURLcode) { return "libcurl is missing"; }
curl_slist *noList(curl_slist *list, const char *) { return list; }
void ignoreList(curl_slist *) {}
CURLM *noMulti() { return nullptr; }
CURLMcode failMultiOption(CURLM *, CURLMoption, ...) { return CURLM_BAD_HANDLE; }
CURLMcode failMultiEasy(CURLM *, CURL *) { return CURLM_BAD_HANDLE; }
CURLMcode failAction(CURLM *, curl_socket_t, int, int *running)
{
    if (running)
        *running = 0;
    return CURLM_BAD_HANDLE;
}
CURLMsg *noMessage(CURLM *, int *left)
{
    if (left)
        *left = 0;
    return nullptr;
}
CURLMcode failMulti(CURLM *) { return CURLM_BAD_HANDLE; }
const char *missingMultiText(CURLMcode) { return "libcurl is missing"; }

constexpr CurlApi kMissingCurl{failInit,        noVersion,       noEasy,           failEasyOption, failEasyInfo,
                               ignoreEasy,      ignoreEasy,      missingText,      noList,         ignoreList,
                               noMulti,         failMultiOption, failMultiEasy,    failMultiEasy,  failAction,
                               noMessage,       failMulti,       missingMultiText};

std::atomic<bool> g_curlLoaded{false};

// Loads the library and every function; nothing of it when one is missing.
CurlApi loadCurl()
{
    // Never unloaded: handles and the library's own threads live until exit.
    auto *library = new QLibrary(QStringLiteral("curl"), 4);
    if (!library->load()) {
        vlog("HTTP", QStringLiteral("libcurl cannot be loaded: %1").arg(library->errorString()));
        return kMissingCurl;
    }
    CurlApi api{};
    bool complete = true;
    const auto find = [&](auto &function, const char *name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(library->resolve(name));
        complete = complete && function;
    };
    find(api.global_init, "curl_global_init");
    find(api.version_info, "curl_version_info");
    find(api.easy_init, "curl_easy_init");
    find(api.easy_setopt, "curl_easy_setopt");
    find(api.easy_getinfo, "curl_easy_getinfo");
    find(api.easy_cleanup, "curl_easy_cleanup");
    find(api.easy_reset, "curl_easy_reset");
    find(api.easy_strerror, "curl_easy_strerror");
    find(api.slist_append, "curl_slist_append");
    find(api.slist_free_all, "curl_slist_free_all");
    find(api.multi_init, "curl_multi_init");
    find(api.multi_setopt, "curl_multi_setopt");
    find(api.multi_add_handle, "curl_multi_add_handle");
    find(api.multi_remove_handle, "curl_multi_remove_handle");
    find(api.multi_socket_action, "curl_multi_socket_action");
    find(api.multi_info_read, "curl_multi_info_read");
    find(api.multi_cleanup, "curl_multi_cleanup");
    find(api.multi_strerror, "curl_multi_strerror");
    if (!complete) {
        vlog("HTTP", QStringLiteral("libcurl %1 lacks a function the client needs").arg(library->fileName()));
        return kMissingCurl;
    }
    g_curlLoaded = true;
    return api;
}

} // namespace

const CurlApi &curlApi()
{
    // Loaded once for the process and read-only after that.
    static const CurlApi api = loadCurl();
    return api;
}

bool curlLoaded()
{
    return g_curlLoaded;
}

CurlMultiDriver &CurlMultiDriver::instance()
{
    static thread_local CurlMultiDriver *driver = new CurlMultiDriver;
    return *driver;
}

void CurlMultiDriver::initialiseCurl(bool keepTlsKeyLog)
{
    // Only the environment is decided here, before any thread of ours
    // starts; the library itself is loaded by the first request.
    std::call_once(g_environmentDecided, [keepTlsKeyLog] {
        if (!keepTlsKeyLog && qEnvironmentVariableIsSet("SSLKEYLOGFILE")) {
            vlog("HTTP", QStringLiteral("SSLKEYLOGFILE ignored: only a debug build writes TLS secrets"));
            qunsetenv("SSLKEYLOGFILE");
        }
    });
}

void CurlMultiDriver::startCurl()
{
    initialiseCurl(HttpClient::writesTlsKeyLog(HttpClient::kThisBuild));
    std::call_once(g_curlStarted, [] {
        const CURLcode initialised = curlApi().global_init(CURL_GLOBAL_DEFAULT);
        if (initialised != CURLE_OK)
            vlog("HTTP", QStringLiteral("curl_global_init failed: %1").arg(QString::fromUtf8(curlApi().easy_strerror(initialised))));
        const curl_version_info_data *version = curlApi().version_info(CURLVERSION_NOW);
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
    startCurl();
    return g_canAbandonLookups;
}

CurlMultiDriver::CurlMultiDriver()
{
    startCurl();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    m_wakeTimer.setSingleShot(true);
    m_wakeTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_wakeTimer, &QTimer::timeout, this, [this] { runDueWakes(); });
    m_spareEasy.reserve(kMaxSpareEasyHandles);
    createMulti();
}

void CurlMultiDriver::createMulti()
{
    m_multi = curlApi().multi_init();
    curlApi().multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlMultiDriver::onSocket);
    curlApi().multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curlApi().multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlMultiDriver::onTimer);
    curlApi().multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
}

// Closing the multi handle is the one way to close curl's cached
// connections; only done while no transfer runs on it.
void CurlMultiDriver::recreateMulti()
{
    ++m_insideCurl;
    curlApi().multi_cleanup(m_multi);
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
        return curlApi().easy_init();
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
        curlApi().easy_cleanup(easy);
        return;
    }
    curlApi().easy_reset(easy);
    m_spareEasy.push_back(easy);
}

bool CurlMultiDriver::add(CURL *easy, std::function<void(CURLcode)> done)
{
    if (m_flushPending)
        curlApi().easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    ++m_insideCurl;
    const CURLMcode code = curlApi().multi_add_handle(m_multi, easy);
    --m_insideCurl;
    if (code != CURLM_OK) {
        applyTimer();
        vlog("HTTP", QStringLiteral("curl_multi_add_handle failed: %1").arg(QString::fromUtf8(curlApi().multi_strerror(code))));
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
        curlApi().multi_remove_handle(m_multi, easy);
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
        curlApi().easy_cleanup(easy);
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
    auto [at, added] = m_watches.try_emplace(socket);
    Watch &watch = at->second;
    if (!added && !watch.watched)
        --m_idleWatches;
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
    if (found->second.watched) {
        found->second.watched = false;
        ++m_idleWatches;
    }
    if (m_idleWatches > kMaxIdleWatches)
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
    if (!found->second.watched)
        --m_idleWatches;
    m_watches.erase(found);
}

void CurlMultiDriver::act(curl_socket_t socket, int flags)
{
    int running = 0;
    ++m_insideCurl;
    const CURLMcode code = curlApi().multi_socket_action(m_multi, socket, flags, &running);
    --m_insideCurl;
    if (code != CURLM_OK)
        vlog("HTTP", QStringLiteral("curl_multi_socket_action failed: %1").arg(QString::fromUtf8(curlApi().multi_strerror(code))));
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
    while (CURLMsg *message = curlApi().multi_info_read(m_multi, &left)) {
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
        curlApi().multi_remove_handle(m_multi, easy);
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

CurlMultiDriver::WakeId CurlMultiDriver::wakeAt(Clock::time_point due, std::function<void()> wake)
{
    const WakeId id = ++m_nextWake;
    m_wakes.emplace(std::make_pair(due, id), std::move(wake));
    m_wakeDue.emplace(id, due);
    if (due < m_wakeArmedFor)
        armWakeTimer();
    return id;
}

void CurlMultiDriver::cancelWake(WakeId id)
{
    const auto found = m_wakeDue.find(id);
    if (found == m_wakeDue.end())
        return;
    m_wakes.erase(std::make_pair(found->second, id));
    m_wakeDue.erase(found);
    // The timer stays armed: firing with nothing due only arms it again.
}

void CurlMultiDriver::armWakeTimer()
{
    if (m_wakes.empty()) {
        m_wakeTimer.stop();
        m_wakeArmedFor = Clock::time_point::max();
        return;
    }
    const Clock::time_point first = m_wakes.begin()->first.first;
    // Rounded up: the timer never fires before the first wake-up is due.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
    const auto wait = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, std::numeric_limits<int>::max());
    m_wakeTimer.start(int(wait));
    m_wakeArmedFor = first;
}

void CurlMultiDriver::runDueWakes()
{
    m_wakeArmedFor = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    const Clock::time_point sliceEnd = now + kWakeSlice;
    int sinceClockRead = 0;
    while (!m_wakes.empty() && m_wakes.begin()->first.first <= now) {
        // Out of both maps before it runs: it may ask for, or cancel, others.
        auto first = m_wakes.begin();
        std::function<void()> wake = std::move(first->second);
        m_wakeDue.erase(first->first.second);
        m_wakes.erase(first);
        wake();
        if (++sinceClockRead == kWakesPerClockRead) {
            sinceClockRead = 0;
            if (Clock::now() >= sliceEnd)
                break;
        }
    }
    armWakeTimer();
}

} // namespace velto
