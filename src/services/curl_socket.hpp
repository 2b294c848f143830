#pragma once

#include <sys/socket.h>

#include <curl/curl.h>

namespace orvanta::services {

namespace detail {
inline curl_socket_t open_socket_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}
}  // namespace detail

/// libcurl opens its sockets without close-on-exec: this opens them with it, so that no
/// program the server starts can hold a connection of the server's.
inline void open_sockets_close_on_exec(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &detail::open_socket_close_on_exec);
}

}  // namespace orvanta::services
