/*
 * Wraps one accepted socket, plain or under an OpenSSL server session, with deadline-bound reads
 * and writes for a request/response server. Fill gathers a request head into buffer_ until a blank
 * line ("\r\n\r\n") or the head limit. Read then hands out the buffered bytes before reading the
 * socket directly, and Compact drops what has been consumed. All socket and TLS traffic goes
 * through readSome and writeSome, which record in events_ the direction a would-block needs, so
 * waits poll for what TLS actually wants. Cut ends the connection early, and the destructor sends
 * one close notice and closes the socket.
 */
#include "Connection.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Rounds the time left up, so 0.2 ms left waits 1 ms instead of timing out early. The result is
// clamped to 0..INT_MAX for poll, and a past deadline gives 0.
int millisecondsUntil(Connection::Clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Connection::Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

}  // namespace

// Builds a server context that requires at least TLS 1.2, with compression and renegotiation off.
// It loads the certificate chain and the PEM key and checks that they match. On failure it frees
// the context, sets error and returns nullptr; on success the caller owns the context.
SSL_CTX* MakeTlsContext(const std::string& cert, const std::string& key, std::string& error) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        error = "cannot make a TLS context";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Writes go out in pieces as the socket takes them, retried from where
    // they stopped.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        error = "cannot use certificate " + cert + " with key " + key;
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

// Starts out waiting for input. If a context is given but SSL_new or SSL_set_fd fails, the
// connection is marked cut, so every read and write fails instead of running unencrypted.
Connection::Connection(int socket, SSL_CTX* tls) : socket_(socket), events_(POLLIN) {
    if (tls) {
        ssl_ = SSL_new(tls);
        if (ssl_ && SSL_set_fd(ssl_, socket) != 1) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        // Without its TLS state the connection is of no use.
        cut_ = ssl_ == nullptr;
    }
}

Connection::~Connection() {
    if (ssl_) {
        // The close notice is sent only after a completed handshake, on a connection that was not
        // cut.
        if (handshaken_ && !cut_) {
            ERR_clear_error();
            SSL_shutdown(ssl_);  // one try at the close notice; never waits
        }
        SSL_free(ssl_);
    }
    close(socket_);
}

// Reads until one of four things happens. A complete head returns Ready. Pending bytes reaching
// kHeadLimit return Ready with headTooLong_ set, which the caller must check. A read that would
// block returns Waiting, and Fill is called again once the socket is readable. End or failure
// returns Gone. Each read asks only for the room left under the limit, so the pending bytes never
// exceed it.
Connection::State Connection::Fill() {
    for (;;) {
        if (headComplete()) return State::Ready;
        if (pending() >= kHeadLimit) {
            headTooLong_ = true;
            return State::Ready;
        }
        char chunk[4096];
        size_t got = 0;
        switch (readSome(chunk, std::min(sizeof chunk, kHeadLimit - pending()), got)) {
            case Io::Data:
                buffer_.append(chunk, got);
                break;
            case Io::WouldBlock:
                return State::Waiting;
            case Io::End:
            case Io::Failed:
                return State::Gone;
        }
    }
}

// Resumes the search where the last one stopped, backed off three bytes so a terminator split
// across reads is still found. After a failed search of 100 bytes, the next starts at 97, catching
// "\r\n\r" followed later by "\n". It never searches before consumed_, so an earlier request's
// blank line is not found again.
bool Connection::headComplete() {
    const size_t from = std::max(consumed_, searched_);
    if (buffer_.find("\r\n\r\n", from) != std::string::npos) return true;
    searched_ = std::max(consumed_, buffer_.size() < 3 ? size_t{0} : buffer_.size() - 3);
    return false;
}

// Serves bytes left in the buffer first, such as a body that arrived with the head. Once the
// buffer is used up, it is cleared and refilled by one read. Returns the count copied (at most
// size); 0 at end of stream, after a head that was too long, or when cut; and -1 on failure or
// when the deadline passes.
ssize_t Connection::Read(char* out, size_t size, Clock::time_point deadline) {
    while (pending() == 0) {
        // The head of a request that was too long ends with what came of it.
        if (headTooLong_ || cut_) return 0;
        buffer_.clear();
        consumed_ = searched_ = 0;
        char chunk[4096];
        size_t got = 0;
        switch (readSome(chunk, sizeof chunk, got)) {
            case Io::Data:
                buffer_.append(chunk, got);
                break;
            case Io::WouldBlock: {
                const int left = millisecondsUntil(deadline);
                if (left <= 0 || !waitFor(events_, left)) return -1;
                break;
            }
            case Io::End:
                return 0;
            case Io::Failed:
                return -1;
        }
    }
    const size_t count = std::min(size, pending());
    memcpy(out, buffer_.data() + consumed_, count);
    consumed_ += count;
    return static_cast<ssize_t>(count);
}

bool Connection::WaitReadable(Clock::time_point deadline) {
    // Bytes already decrypted inside the TLS session do not show up when polling the socket, so
    // they count as readable here.
    if (pending() > 0 || (ssl_ && SSL_pending(ssl_) > 0)) return true;
    const int left = millisecondsUntil(deadline);
    return left > 0 && waitFor(POLLIN, left);
}

// Sends all size bytes. Each time the socket would block, it waits up to timeout for the direction
// in events_, so a TLS write may wait for input and the whole call can take longer than timeout.
// Returns false on cut, timeout or failure, possibly after part of the data went out.
bool Connection::Write(const char* data, size_t size, std::chrono::milliseconds timeout) {
    for (size_t done = 0; done < size;) {
        if (cut_) return false;
        size_t put = 0;
        switch (writeSome(data + done, size - done, put)) {
            case Io::Data:
                done += put;
                break;
            case Io::WouldBlock:
                if (!waitFor(events_, static_cast<int>(timeout.count()))) return false;
                break;
            case Io::End:
            case Io::Failed:
                return false;
        }
    }
    return true;
}

bool Connection::WaitWritable(std::chrono::milliseconds timeout) {
    return !cut_ && waitFor(POLLOUT, static_cast<int>(timeout.count()));
}

// Drops the consumed bytes and resets both offsets, keeping any bytes already read for a following
// request.
void Connection::Compact() {
    buffer_.erase(0, consumed_);
    consumed_ = searched_ = 0;
    // An idle kept-alive connection keeps no buffer.
    if (buffer_.empty()) std::string().swap(buffer_);
}

// Shutting down both directions ends the stream for the peer at once. cut_ makes later reads and
// writes fail and skips the close notice in the destructor.
void Connection::Cut() {
    shutdown(socket_, SHUT_RDWR);
    cut_ = true;
}

Connection::Io Connection::readSome(char* out, size_t size, size_t& got) {
    if (cut_) return Io::Failed;
    if (ssl_) {
        // The error queue is emptied first so that SSL_get_error in tlsResult judges only this
        // call.
        ERR_clear_error();
        // The handshake runs on the first read. A would-block during it is returned like any
        // other, so Fill and Read retry it.
        if (!handshaken_) {
            const int result = SSL_accept(ssl_);
            if (result != 1) {
                const Io io = tlsResult(result, got);
                // A Data result here would mean no completed handshake, so it counts as a failure.
                return io == Io::Data ? Io::Failed : io;
            }
            handshaken_ = true;
        }
        // SSL_read takes an int count, hence the clamp; SSL_write gets the same clamp.
        return tlsResult(SSL_read(ssl_, out, static_cast<int>(std::min<size_t>(size, INT_MAX))),
                         got);
    }
    for (;;) {
        const ssize_t n = recv(socket_, out, size, 0);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return Io::Data;
        }
        if (n == 0) return Io::End;
        if (errno == EINTR) continue;
        // Only EAGAIN or EWOULDBLOCK means wait; EINTR retries at once, and any other error fails.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Failed;
        events_ = POLLIN;
        return Io::WouldBlock;
    }
}

Connection::Io Connection::writeSome(const char* data, size_t size, size_t& put) {
    if (ssl_) {
        // Writes are refused until a read has completed the handshake.
        if (!handshaken_) return Io::Failed;
        ERR_clear_error();
        return tlsResult(SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT_MAX))),
                         put);
    }
    for (;;) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t n = send(socket_, data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            put = static_cast<size_t>(n);
            return Io::Data;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Failed;
        events_ = POLLOUT;
        return Io::WouldBlock;
    }
}

// Maps an OpenSSL return value to Io. A positive value is a byte count. WANT_READ and WANT_WRITE
// set events_ to the direction to poll, so a write may wait for input and a read for output.
// ZERO_RETURN, the peer's close notice, is End, and anything else is Failed.
Connection::Io Connection::tlsResult(int result, size_t& count) {
    if (result > 0) {
        count = static_cast<size_t>(result);
        return Io::Data;
    }
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            events_ = POLLIN;
            return Io::WouldBlock;
        case SSL_ERROR_WANT_WRITE:
            events_ = POLLOUT;
            return Io::WouldBlock;
        case SSL_ERROR_ZERO_RETURN:
            return Io::End;
        default:
            return Io::Failed;
    }
}

// True once poll reports the socket ready, which includes an error or hangup; false on timeout or
// when poll fails. An interrupted poll restarts with the full timeout.
bool Connection::waitFor(short events, int milliseconds) {
    pollfd p{socket_, events, 0};
    for (;;) {
        const int n = poll(&p, 1, milliseconds);
        if (n >= 0) return n > 0;
        if (errno != EINTR) return false;
    }
}
