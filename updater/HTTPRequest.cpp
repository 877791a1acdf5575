#include "HTTPRequest.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <stdexcept>
#include <utility>

#include "Log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Room for the "ok" line and line ends around a package's base64 text.
constexpr unsigned long long kPackageFraming = 4096;

std::string sizeText(unsigned long long bytes) {
    char text[32];
    if (bytes != 0 && bytes % (1024 * 1024) == 0)
        snprintf(text, sizeof text, "%llu MiB", bytes / (1024 * 1024));
    else if (bytes != 0 && bytes % 1024 == 0)
        snprintf(text, sizeof text, "%llu KiB", bytes / 1024);
    else
        snprintf(text, sizeof text, "%llu bytes", bytes);
    return text;
}

// One transfer's state, shared by the write and progress callbacks.
struct Transfer {
    HTTPResponse* response = nullptr;
    CURL* handle = nullptr;
    const HTTPLimits* limits = nullptr;
    Clock::time_point start;
    // (time, body bytes so far), oldest first; the first one is the latest
    // at or before the start of the current window.
    std::deque<std::pair<Clock::time_point, curl_off_t>> samples;
    bool reserved = false;
    // Why a callback ended the transfer; empty when none did.
    std::string failure;
};

size_t receiveData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t length = size * count;
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.100s]\n",
             static_cast<int>(size), static_cast<int>(count),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(user)),
             std::string(data, length < 100 ? length : 100).c_str());
    const unsigned long long max = t->limits->maxBodyBytes;
    const unsigned long long held = t->response->body().size();
    if (max != 0 && length > max - held) {
        t->failure = t->limits->tooLarge;
        return 0;  // ends the transfer before the excess is kept
    }
    if (!t->reserved) {
        // A stated length within the bound is taken at its word once, so a
        // large package is not copied over and over while it grows.
        t->reserved = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                CURLE_OK &&
            announced > 0 && (max == 0 || static_cast<unsigned long long>(announced) <= max))
            t->response->reserve(static_cast<unsigned long>(announced));
    }
    t->response->process(data, length);
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(length));
    return length;
}

// libcurl calls this often while data flows and about once a second when
// nothing does, so the time bounds hold however the server behaves.
int checkProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    const HTTPLimits& limits = *t->limits;
    const Clock::time_point now = Clock::now();
    if (limits.totalSeconds > 0 && now - t->start >= std::chrono::seconds(limits.totalSeconds)) {
        t->failure = "the server's reply did not complete within " +
                     std::to_string(limits.totalSeconds) + " s";
        return 1;
    }
    if (limits.windowSeconds <= 0) return 0;
    // A sliding window, not an average: a fast start does not excuse a
    // stall later on. Samples closer than 1/64 window are not kept, which
    // can only make the window look a little longer.
    const auto window =
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(limits.windowSeconds));
    if (now - t->samples.back().first >= window / 64) t->samples.emplace_back(now, received);
    if (now - t->start < window) return 0;
    const Clock::time_point edge = now - window;
    while (t->samples.size() > 1 && t->samples[1].first <= edge) t->samples.pop_front();
    if (received - t->samples.front().second < limits.windowBytes) {
        t->failure = "the download moved less than " +
                     sizeText(static_cast<unsigned long long>(limits.windowBytes)) + " in " +
                     std::to_string(limits.windowSeconds) + " s";
        return 1;
    }
    return 0;
}

// libcurl must be initialised once before threads use it.
void globalInit() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

void check(CURLcode code) {
    if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}

}  // namespace

HTTPLimits HTTPLimits::TextReply(long seconds, unsigned long long bytes) {
    HTTPLimits limits;
    limits.totalSeconds = seconds;
    limits.maxBodyBytes = bytes;
    limits.tooLarge = "the server's reply exceeded " + sizeText(bytes);
    return limits;
}

HTTPLimits HTTPLimits::Package(long windowSeconds, long windowBytes,
                               unsigned long long packageBytes) {
    HTTPLimits limits;
    limits.windowSeconds = windowSeconds;
    limits.windowBytes = windowBytes;
    limits.maxBodyBytes = (packageBytes + 2) / 3 * 4 + kPackageFraming;
    limits.tooLarge = "the package exceeds " + sizeText(packageBytes);
    return limits;
}

HTTPSettings& HTTPRequest::settings() {
    static HTTPSettings instance;
    return instance;
}

HTTPResponse HTTPRequest::GET(const std::string& url,
                              const std::map<std::string, std::string>& parameters) {
    return GET(url, parameters, settings().text);
}

HTTPResponse HTTPRequest::GET(const std::string& url,
                              const std::map<std::string, std::string>& parameters,
                              const HTTPLimits& limits) {
    globalInit();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());

    std::string request = url;
    if (!parameters.empty()) {
        request += "?";
        for (const auto& [key, value] : parameters) request += key + "=" + value + "&";
    }
    HTTPResponse response(request);
    if (!handle) throw std::runtime_error("Could not create curl instance");

    const HTTPSettings& s = settings();
    CURL* h = handle.get();
    Transfer transfer;
    transfer.response = &response;
    transfer.handle = h;
    transfer.limits = &limits;
    check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, receiveData));
    check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
    check(curl_easy_setopt(h, CURLOPT_URL, request.c_str()));
    // Nothing but the update server's own protocols: no local files, no
    // other schemes, on redirects neither. A URL without one means http.
    check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    check(curl_easy_setopt(h, CURLOPT_DEFAULT_PROTOCOL, "http"));
    // Firmware comes over this connection: the server must prove who it is.
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYSTATUS, 0L));
    if (!s.caCertFile.empty()) {
        // The named authorities replace the system's: libcurl would otherwise
        // still search its built-in certificate directory.
        check(curl_easy_setopt(h, CURLOPT_CAINFO, s.caCertFile.c_str()));
        check(curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
    }
    check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, s.connectTimeoutSeconds));
    // A stated length over the bound is refused before any body arrives.
    if (limits.maxBodyBytes != 0)
        check(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                               static_cast<curl_off_t>(limits.maxBodyBytes)));
    // The progress check enforces the time bounds; libcurl's own time-out
    // only backs it up.
    if (limits.totalSeconds > 0)
        check(curl_easy_setopt(h, CURLOPT_TIMEOUT, limits.totalSeconds + 5));
    check(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkProgress));
    check(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer));
    check(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));

    Log::log(DEBUG_ServerComm, "GET(%s)\n", request.c_str());
    transfer.start = Clock::now();
    transfer.samples.emplace_back(transfer.start, 0);
    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        if (!transfer.failure.empty()) throw std::runtime_error(transfer.failure);
        if (code == CURLE_FILESIZE_EXCEEDED) throw std::runtime_error(limits.tooLarge);
        if (code == CURLE_UNSUPPORTED_PROTOCOL)
            throw std::runtime_error("only http and https URLs are fetched (" +
                                     std::string(curl_easy_strerror(code)) + ")");
        if (code == CURLE_OPERATION_TIMEDOUT) {
            if (limits.totalSeconds > 0 &&
                Clock::now() - transfer.start >= std::chrono::seconds(limits.totalSeconds))
                throw std::runtime_error("the server's reply did not complete within " +
                                         std::to_string(limits.totalSeconds) + " s");
            throw std::runtime_error("the server could not be reached within " +
                                     std::to_string(s.connectTimeoutSeconds) + " s");
        }
        check(code);
    }
    long status = 0;
    check(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status));
    response.set_status(status);
    return response;
}
