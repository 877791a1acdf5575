/*
 * Sends each update-server operation as one GET through request(), which accepts only status 200
 * with a first line beginning "ok", and hands the reply body or its lines to the matching
 * ServerReply parser. Every failure is logged, and its reason is kept in a thread_local string
 * that request() clears at its start, so LastError reports only the calling thread's latest
 * request. Build versions are parsed here as three dot-separated decimal parts so that the build
 * list can be ordered.
 */
#include "UpdateServerRequest.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "HTTPRequest.h"
#include "Log.h"
#include "UpdateServerHost.h"
#include "UpdateServerReply.h"
#include "aVersion.h"

namespace {

// Per thread: a request run on a worker thread must read its reason on that same thread.
thread_local std::string lastError;

std::string serialText(unsigned int serial) {
    // Eight hex digits plus the terminator; %08X pads, so 0x1A2B is sent as "00001A2B".
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// The frame every request shares: GET, status 200, first line "ok". Returns
// the reply's body, or nothing after logging why.
std::optional<std::string> request(const char* operation, const char* url,
                                   const std::map<std::string, std::string>& parameters,
                                   const HTTPLimits& limits) {
    lastError.clear();
    std::string base = url ? url : UPDATE_SERVER_HTTP_URL;
    try {
        HTTPResponse response = HTTPRequest::GET(base, parameters, limits);
        if (response.get_status() != 200) {
            if (std::string(operation) == "ping")
                Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n",
                         static_cast<int>(response.get_status()), response.get_response());
            else
                Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", operation,
                         static_cast<int>(response.get_status()), response.get_response());
            lastError =
                "the server answered with HTTP status " + std::to_string(response.get_status());
            return std::nullopt;
        }
        // Only the first line is split off to judge the reply, so a large body is not copied into
        // lines here.
        auto first = ServerReply::Lines(response.body(), 1);
        if (!ServerReply::IsOk(first)) {
            Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", operation,
                     response.get_request().c_str());
            lastError = "the server refused the request";
            // The server's refusal text, cut at its line end and to 200 characters, is added for
            // the user.
            if (!first.empty())
                lastError += ": " + ServerReply::UpToLineEnd(first[0]).substr(0, 200);
            return std::nullopt;
        }
        return response.take_body();
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", operation, e.what());
        lastError = e.what();
        return std::nullopt;
    }
}

std::optional<std::vector<std::string>> requestLines(
    const char* operation, const char* url, const std::map<std::string, std::string>& parameters) {
    // Text limits serve the short replies; GetBuild passes the package limits instead.
    auto body = request(operation, url, parameters, HTTPRequest::settings().text);
    if (!body) return std::nullopt;
    return ServerReply::Lines(*body);
}

// valid is set only when all three parts converted with nothing left over.
struct Version {
    bool valid = false;
    unsigned parts[3] = {0, 0, 0};
};

// `logged` lets the caller limit the log to one line per flag. Both stoul's own exceptions and the
// trailing-text check end in the catch; for "2.12.5b" the last part uses 1 of 2 characters, so the
// version stays invalid.
Version parseVersion(const std::string& text, bool& logged) {
    Version v;
    auto split = UpdateServerRequest::SplitZentroviaVersion(text);
    if (split.size() != 3) return v;
    try {
        for (int i = 0; i < 3; ++i) {
            size_t used = 0;
            v.parts[i] = static_cast<unsigned>(std::stoul(split[i], &used, 10));
            if (used != split[i].size())
                throw std::invalid_argument("trailing characters in " + split[i]);
        }
        v.valid = true;
    } catch (const std::exception& e) {
        if (!logged)
            Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
                     e.what());
        logged = true;
    }
    return v;
}

}  // namespace

const std::string& UpdateServerRequest::LastError() {
    return lastError;
}

bool UpdateServerRequest::ping(const char* url) {
    return requestLines("ping", url, {{"op", "hi"}, {"rv", "2"}}).has_value();
}

bool UpdateServerRequest::QueryBuild(unsigned int serial, std::string& build, std::string& firmware,
                                     const char* url) {
    auto lines = requestLines("QueryBuild", url, {{"op", "qu"}, {"sn", serialText(serial)}});
    if (!lines) return false;
    ServerReply::QueryBuild(*lines, build, firmware);
    return true;
}

bool UpdateServerRequest::GetBuild(unsigned int serial, const char* firmware, const char* build,
                                   std::string& base64, const char* url, bool noCalibration) {
    // Cleared first so that every failure leaves base64 empty, which Download_Firmware tests.
    base64.clear();
    auto body = request("GetBuild", url,
                        {{"bld", build ? build : ""},
                         {"fw", firmware ? firmware : ""},
                         {"no_cal", noCalibration ? "true" : "false"},
                         {"op", "bird"},
                         {"sn", serialText(serial)}},
                        HTTPRequest::settings().package);
    if (!body) return false;
    // The body may be hundreds of MiB: split off only the two lines needed
    // and let go of it before the text is taken.
    auto lines = ServerReply::Lines(*body, 2);
    // Released before Package runs, so the full body and the package text are not both held.
    body.reset();
    base64 = ServerReply::Package(std::move(lines));
    return true;
}

bool UpdateServerRequest::GetBuildList(unsigned int serial, BuildMap& builds, const char* url) {
    builds.clear();
    auto lines = requestLines("GetBuildList", url, {{"op", "builds"}, {"sn", serialText(serial)}});
    if (!lines) return false;
    ServerReply::BuildList(*lines, builds);
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(unsigned int* fingerprint, unsigned int* serial,
                                          unsigned int* build, const char* url) {
    // Null pointers fail without a request and without touching LastError.
    if (!fingerprint || !serial || !build) return false;
    char fp[64];
    // The four words go out as 8 hex digits each, joined by a literal "%20" (the doubled %% prints
    // one %). That makes 32 digits and 9 separator characters, 41 plus the terminator, within 64.
    snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1],
             fingerprint[2], fingerprint[3]);
    auto lines =
        requestLines("GetRecoveryInfo", url, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}});
    if (!lines) return false;
    uint32_t s = *serial, b = *build;
    ServerReply::RecoveryInfo(*lines, s, b);
    *serial = s;
    *build = b;
    return true;
}

bool UpdateServerRequest::GetDeviceJWT(unsigned int serial, std::string& token, const char* url) {
    auto lines = requestLines("GetDeviceJWT", url,
                              {{"json", "false"}, {"op", "ent_jwt"}, {"sn", serialText(serial)}});
    if (!lines) return false;
    if (!ServerReply::DeviceJWT(*lines, token)) {
        // request() succeeded and left the reason empty, so the parse failure is recorded here.
        lastError = "the server's token is malformed";
        return false;
    }
    return true;
}

std::vector<std::string> UpdateServerRequest::SplitZentroviaVersion(std::string version) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = version.find('.', start);
        parts.push_back(version.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) parts.clear();
    return parts;
}

std::vector<std::pair<std::string, std::string>> UpdateServerRequest::SortBuildsByVersion(
    const BuildMap& builds) {
    struct Entry {
        std::pair<std::string, std::string> pair;
        Version version;
    };
    std::vector<Entry> entries;
    for (const auto& pair : builds) {
        bool logged = false;
        // A fresh flag for each entry, so every unparsable version is logged once.
        entries.push_back({pair, parseVersion(pair.second, logged)});
    }
    // Versioned entries first, newest first (compared as the devices do, by the
    // low byte of each part); the rest keep map order behind them. A strict
    // weak order, so the sort is well defined.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Valid versions come before invalid ones; two invalid ones compare equal, so stable_sort
        // keeps their map order.
        if (a.version.valid != b.version.valid) return a.version.valid;
        if (!a.version.valid) return false;
        const unsigned* va = a.version.parts;
        const unsigned* vb = b.version.parts;
        // a goes first when b's version is not at least a's, with each part cut to its low byte
        // first. Equal versions compare equal and keep their map order.
        return !aVersion_IsAtLeastCompare(static_cast<uint8_t>(vb[0]), static_cast<uint8_t>(vb[1]),
                                          static_cast<uint8_t>(vb[2]), static_cast<uint8_t>(va[0]),
                                          static_cast<uint8_t>(va[1]), static_cast<uint8_t>(va[2]));
    });
    std::vector<std::pair<std::string, std::string>> sorted;
    for (auto& e : entries) sorted.push_back(std::move(e.pair));
    return sorted;
}
