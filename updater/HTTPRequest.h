// One HTTP(S) GET with query parameters, over a fresh libcurl handle.
#pragma once

#include <map>
#include <string>

class HTTPResponse {
  public:
    explicit HTTPResponse(std::string request) : request_(std::move(request)) {}

    const std::string& get_request() const { return request_; }
    long get_status() const { return status_; }
    // The body as a modifiable zero-terminated buffer, for splitting in place.
    char* get_response() { return response_.data(); }
    const std::string& body() const { return response_; }
    // Hands the body over, so a large one is not copied.
    std::string take_body() { return std::move(response_); }
    void set_status(long status) { status_ = status; }
    void process(const char* data, unsigned long length) { response_.append(data, length); }
    void reserve(unsigned long length) { response_.reserve(length); }

  private:
    std::string request_;
    long status_ = 0;
    std::string response_;
};

// Bounds on one reply, so a slow or endless server cannot hold the run or
// its memory. A reply that passes one ends with a runtime error saying which.
struct HTTPLimits {
    // The whole reply must arrive within this; 0 leaves it unbounded.
    long totalSeconds = 0;
    // Every window of this many seconds must move at least windowBytes of
    // body; 0 turns the check off.
    long windowSeconds = 0;
    long windowBytes = 0;
    // The largest body taken, and what the error says when a reply is larger.
    unsigned long long maxBodyBytes = 0;
    std::string tooLarge;

    // A text reply (ping, build query and lists, recovery, token).
    static HTTPLimits TextReply(long seconds = 30, unsigned long long bytes = 1024 * 1024);
    // A package download: its base64 body may hold a package of packageBytes.
    static HTTPLimits Package(long windowSeconds = 30, long windowBytes = 1024,
                              unsigned long long packageBytes = 256ull * 1024 * 1024);
};

struct HTTPSettings {
    // Certificate authority file trusted instead of the system's store.
    std::string caCertFile;
    long connectTimeoutSeconds = 15;
    HTTPLimits text = HTTPLimits::TextReply();
    HTTPLimits package = HTTPLimits::Package();
};

class HTTPRequest {
  public:
    // Only http and https are fetched. Throws std::runtime_error on a
    // transport failure or a passed limit; any status is returned.
    static HTTPResponse GET(const std::string& url,
                            const std::map<std::string, std::string>& parameters);
    static HTTPResponse GET(const std::string& url,
                            const std::map<std::string, std::string>& parameters,
                            const HTTPLimits& limits);

    // Process-wide settings, made once by the entry point before any request.
    static HTTPSettings& settings();
};
