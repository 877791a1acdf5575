/*
 * Starts the update server from the build tree with --root and any extra options, then waits up to
 * 10 s for its "listening " line and keeps the text after the first space as the URL. ClosedPort
 * binds a loopback socket to a port the kernel chooses and never listens on it.
 */
#include "update_server.h"

namespace testsupport {

UpdateServer::UpdateServer(const std::string& root, const std::vector<std::string>& extra)
    : process_([&] {
          std::vector<std::string> argv = {
              std::string(BUILD_DIR) + "/tools/update-server/update-server", "--root", root};
          argv.insert(argv.end(), extra.begin(), extra.end());
          return argv;
      }()) {
    std::string line = process_.waitForLine("listening ", 10.0);
    // If no such line arrives, url_ stays empty and ok() reports false.
    if (!line.empty()) url_ = line.substr(line.find(' ') + 1);
}

}  // namespace testsupport

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

ClosedPort::ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // sin_port is zero from the value-initialisation, so bind picks a free port, and getsockname
    // reads it back. On any failure port_ stays 0.
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace testsupport
