// One accepted client connection, plain or TLS, with the bytes read from it
// ahead of the request parser. The gate fills it until a whole request head
// is there; a worker then reads the rest and writes the answer. One thread
// holds a connection at a time, so it has no lock of its own.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <string>

// A server TLS context with this certificate chain and key; null, with
// `error` set, when they cannot be used.
SSL_CTX* MakeTlsContext(const std::string& cert, const std::string& key, std::string& error);

class Connection {
  public:
    using Clock = std::chrono::steady_clock;
    // Bytes a request head may take; the parser's own limits are below it.
    static constexpr size_t kHeadLimit = 16 * 1024;

    // Takes `socket`, which must be non-blocking; TLS on it when `tls` is set.
    Connection(int socket, SSL_CTX* tls);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    enum class State { Waiting, Ready, Gone };
    // Reads what has arrived, never waiting (TLS: the handshake first).
    // Ready once a whole request head is buffered, or kHeadLimit bytes
    // without its end (the parser refuses those); Gone when the peer closed
    // or failed first. While Waiting, Events tells what to poll for.
    State Fill();
    short Events() const { return events_; }

    // For the worker. Read gives buffered bytes first, then waits for more
    // until `deadline`; 0 at the end of the stream, and after the buffered
    // bytes of a head that was too long; -1 on failure or time-out.
    ssize_t Read(char* out, size_t size, Clock::time_point deadline);
    bool WaitReadable(Clock::time_point deadline);
    // Writes all of `data`, waiting at most `timeout` each time for room.
    bool Write(const char* data, size_t size, std::chrono::milliseconds timeout);
    bool WaitWritable(std::chrono::milliseconds timeout);
    // Drops what the parser has read, before the gate waits for the next head.
    void Compact();
    // Ends the connection at once, wherever its reply is.
    void Cut();

    int Socket() const { return socket_; }
    bool HeadTooLong() const { return headTooLong_; }
    bool IsCut() const { return cut_; }

    Clock::time_point deadline;  // by which the current request must be in
    unsigned requests = 0;       // started on this connection

  private:
    enum class Io { Data, WouldBlock, End, Failed };
    Io readSome(char* out, size_t size, size_t& got);
    Io writeSome(const char* data, size_t size, size_t& put);
    Io tlsResult(int result, size_t& count);
    bool waitFor(short events, int milliseconds);
    size_t pending() const { return buffer_.size() - consumed_; }
    bool headComplete();

    int socket_;
    SSL* ssl_ = nullptr;
    bool handshaken_ = false;
    bool headTooLong_ = false;
    bool cut_ = false;
    short events_;
    std::string buffer_;
    size_t consumed_ = 0;  // bytes of buffer_ the parser has read
    size_t searched_ = 0;  // bytes of buffer_ known not to end a head
};
