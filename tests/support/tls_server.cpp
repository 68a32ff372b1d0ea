/*
 * Runs a small HTTPS server on the loopback address in one background thread, and makes the
 * certificates it presents. The test authority signs a certificate for each host name asked for
 * and writes its own to a PEM file. The server's constructor prepares TLS, the listening socket
 * and a stop pipe before it starts the thread. That thread takes one connection at a time, records
 * the request under the mutex and asks the handler what to answer. The destructor wakes it through
 * the pipe and joins it before closing the descriptors.
 */
#include "tests/support/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/base/util.h"

namespace varlo::test {

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        ERR_print_errors_fp(stderr);
        std::fprintf(stderr, "test TLS server: %s failed\n", what);
        std::abort();
    }
}

// X509_add_ext stores a copy, so the extension is freed here; -1 appends it. The context supplies
// the subject and issuer certificates that values such as "hash" and "keyid:always" are computed
// from.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A P-256 key and a certificate for it, signed by `issuer` (self-signed without one).
Identity make_identity(const std::string& name, const Identity* issuer, bool ca) {
    static std::atomic<long> serial{1};
    Identity id;
    id.key.reset(EVP_EC_gen("P-256"));
    check(id.key != nullptr, "EVP_EC_gen");
    id.cert.reset(X509_new());
    X509* c = id.cert.get();
    // The field counts from zero: 2 means X.509 version 3, which extensions need.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, id.key.get());
    X509_NAME* subject = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    // Without an issuer the certificate names itself, so its subject must be filled in before this
    // point.
    X509* issuer_cert = issuer ? issuer->cert.get() : c;
    X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer_cert, c, nullptr, nullptr, 0);
    // The identifier is a hash of the public key, so the key must already be set. Leaf
    // certificates later copy the authority's identifier into their own authority key identifier.
    add_extension(c, &v3, NID_subject_key_identifier, "hash");
    if (ca) {
        add_extension(c, &v3, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(c, &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(c, &v3, NID_authority_key_identifier, "keyid:always");
        add_extension(c, &v3, NID_basic_constraints, "CA:FALSE");
        add_extension(c, &v3, NID_key_usage, "critical,digitalSignature");
        add_extension(c, &v3, NID_ext_key_usage, "serverAuth");
        add_extension(c, &v3, NID_subject_alt_name, "DNS:" + name);
    }
    EVP_PKEY* signer = issuer ? issuer->key.get() : id.key.get();
    // Signing comes last because the signature covers every field and extension set above.
    check(X509_sign(c, signer, EVP_sha256()) > 0, "X509_sign");
    return id;
}

bool write_all(SSL* ssl, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const int n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Searching for the line break together with the name and colon finds a header only at the start
// of a line, never inside a value. The offset skips those three extra characters: "Host" found at
// 10 gives 10 + 3 + 4 = 17. A missing header gives an empty string.
std::string header_value(const std::string& head, const std::string& name) {
    const std::string lower = ascii_lower(head);
    const std::size_t at = lower.find("\r\n" + ascii_lower(name) + ":");
    if (at == std::string::npos) return {};
    std::size_t from = at + 3 + name.size();
    while (from < head.size() && head[from] == ' ') ++from;
    return head.substr(from, head.find("\r\n", from) - from);
}

}  // namespace

TestPki::TestPki() : ca_(make_identity("Varlo test CA", nullptr, true)) {
    ca_file_ = dir_ / "ca.pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    check(f != nullptr, "fopen");
    check(PEM_write_X509(f, ca_.cert.get()) == 1, "PEM_write_X509");
    std::fclose(f);
}

Identity TestPki::issue(const std::string& host) const {
    return make_identity(host, &ca_, false);
}

TlsServer::TlsServer(const Identity& identity, Handler handler) : handler_(std::move(handler)) {
    // A client that hangs up while the answer is written must not end the tests.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    check(ctx_ != nullptr, "SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    // The context takes its own references to the certificate and key, so the identity need not
    // outlive this constructor.
    check(SSL_CTX_use_certificate(ctx_.get(), identity.cert.get()) == 1, "use_certificate");
    check(SSL_CTX_use_PrivateKey(ctx_.get(), identity.key.get()) == 1, "use_PrivateKey");

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listen_fd_ >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    check(::listen(listen_fd_, 16) == 0, "listen");
    // The address was bound with port 0, so the kernel chose a free port; reading it back lets
    // several test processes run side by side.
    socklen_t len = sizeof addr;
    check(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
    port_ = ntohs(addr.sin_port);
    check(::pipe2(stop_pipe_, O_CLOEXEC) == 0, "pipe2");
    // The thread starts last because serve() uses the context, the socket and the pipe. Clients
    // may connect earlier: they wait in the listen queue.
    thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
    // Nobody reads this byte, so the pipe stays readable: it ends a silent wait in handle() and
    // then the loop in serve() as well.
    const char stop = 1;
    (void)!::write(stop_pipe_[1], &stop, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

// Returns a copy, since the server thread may append meanwhile. A request is recorded before its
// handler runs, so a client that has its answer will find it here.
std::vector<HttpRequest> TlsServer::requests() const {
    std::lock_guard lock(m_);
    return requests_;
}

void TlsServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
        ::close(fd);
    }
}

void TlsServer::handle(int fd) {
    // A client that stops talking cannot hold the server for ever.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), &SSL_free);
    // SSL_set_fd leaves the descriptor's ownership alone; serve() closes it after the SSL object
    // is gone.
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) <= 0) return;  // e.g. the client refused the certificate

    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    const std::string line = head.substr(0, head.find("\r\n"));
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the target "/a". With one space
    // or none the target stays empty.
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.target = sp1 < sp2 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : std::string();
    req.host = header_value(head, "Host");
    req.user_agent = header_value(head, "User-Agent");
    {
        std::lock_guard lock(m_);
        requests_.push_back(req);
    }
    // The handler runs on the server thread with the mutex released, so it may call requests()
    // itself.
    const HttpResponse resp = handler_(req);
    if (resp.silent) {
        // Until the client gives up (its end closes) or the server stops.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
        }
        return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " Test\r\n";
    if (resp.content_length) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    for (const auto& h : resp.headers) out += h + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!write_all(ssl.get(), out) || !write_all(ssl.get(), resp.body)) return;
    // Sends close_notify, which lets the client tell a finished body from a cut connection when no
    // length was given.
    SSL_shutdown(ssl.get());
}

ScopedRoute::ScopedRoute(const TlsServer& server, const TestPki& pki, int timeout_s)
    : connect_to_("VARLO_TEST_UPDATE_CONNECT_TO", "127.0.0.1:" + std::to_string(server.port())),
      ca_("VARLO_TEST_UPDATE_CA", pki.ca_file().string()),
      timeout_("VARLO_TEST_UPDATE_TIMEOUT", std::to_string(timeout_s)) {}

}  // namespace varlo::test
