// An HTTPS server on 127.0.0.1 inside the test process, with a certificate
// authority and certificates made at test time, standing in for the update
// host. Update transfers of the test build reach it through the route that
// only the test build honours (ScopedRoute); varlo-cli processes started by
// a test inherit that route.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace varlo::test {

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
    void operator()(X509* c) const { X509_free(c); }
};

// A certificate and its key.
struct Identity {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key;
    std::unique_ptr<X509, X509Deleter> cert;
};

// A certificate authority of the test's own, its certificate in a PEM file.
class TestPki {
public:
    TestPki();
    const std::filesystem::path& ca_file() const { return ca_file_; }
    // A server certificate for the host name, issued by this authority.
    Identity issue(const std::string& host) const;

private:
    TempDir dir_;
    Identity ca_;
    std::filesystem::path ca_file_;
};

struct HttpRequest {
    std::string method;
    std::string target;
    std::string host;
    std::string user_agent;
};

struct HttpResponse {
    HttpResponse() = default;
    HttpResponse(int s, std::string b) : status(s), body(std::move(b)) {}
    // No answer at all: the server waits until the client gives up.
    static HttpResponse none() {
        HttpResponse r;
        r.silent = true;
        return r;
    }

    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    // Without a length the body ends when the connection closes.
    bool content_length = true;
    // Answer nothing at all and wait until the client gives up.
    bool silent = false;
};

class TlsServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    TlsServer(const Identity& identity, Handler handler);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<HttpRequest> requests() const;

private:
    void serve();
    void handle(int fd);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, &SSL_CTX_free};
    Handler handler_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex m_;
    std::vector<HttpRequest> requests_;
    std::thread thread_;
};

// Sends this process's update transfers (and those of the programs it
// starts) to the server, trusting the authority, with short time-outs.
class ScopedRoute {
public:
    ScopedRoute(const TlsServer& server, const TestPki& pki, int timeout_s = 2);

private:
    ScopedEnv connect_to_;
    ScopedEnv ca_;
    ScopedEnv timeout_;
};

}  // namespace varlo::test
