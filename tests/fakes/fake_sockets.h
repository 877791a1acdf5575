// What both hardware stand-ins share: simulated devices are Unix stream
// sockets in a directory named by an environment variable.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fakesock {

// A non-blocking connection to the device socket, or -1.
inline int Connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The device sockets in the directory `variable` names, in name order.
inline std::vector<std::string> DeviceSockets(const char* variable) {
    std::vector<std::string> paths;
    const char* dir = getenv(variable);
    if (!dir || !*dir) return paths;
    DIR* listing = opendir(dir);
    if (!listing) return paths;
    while (const dirent* entry = readdir(listing)) {
        const std::string path = std::string(dir) + "/" + entry->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) paths.push_back(path);
    }
    closedir(listing);
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace fakesock
