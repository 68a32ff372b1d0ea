// The one network operation of the update service: a GET over verified
// HTTPS to the update host, through libcurl.
//
// The address is checked before libcurl sees it, so a manifest address from
// the settings or the command line and a package address from a signed
// manifest can reach no other server. libcurl is held to https only, TLS 1.2
// or later, a verified peer and host name, no redirections, and time-outs of
// its own (it has no defaults such as the system's HTTP stack on Windows).
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/platform/system.h"
#include "core/services/update.h"

namespace varlo::update {

namespace {

constexpr long CONNECT_TIMEOUT_S = 60;
// A transfer that receives nothing for this long has stalled.
constexpr long STALL_TIMEOUT_S = 30;

CoreError transfer_error(std::string_view message) {
    return CoreError::invalid_input(fmt::format("Aktualizacja: {}", message));
}

CoreError wrong_server(std::string_view authority) {
    return transfer_error(fmt::format(
        "niedozwolony serwer {} - aktualizacje pobieram tylko z {}", authority, UPDATE_HOST));
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Bytes that may not stand in an HTTP request line as they are: control
// characters, the space and everything outside ASCII.
std::string encode_request_target(std::string_view path) {
    std::string out;
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7f)
            out += fmt::format("%{:02X}", c);
        else
            out += ch;
    }
    return out;
}

struct Address {
    std::string host;  // as written
    std::string request_target;
};

Result<Address> check_address(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return transfer_error("dozwolony jest tylko adres https://");
    const std::string_view rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string path =
        slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));

    // Said before the port is looked for: both hold a colon of their own.
    if (authority.find('@') != std::string_view::npos)
        return transfer_error("adres nie moze zawierac nazwy uzytkownika ani hasla (...@)");
    std::string_view host = authority;
    // An IPv6 address stands in brackets; a port may follow them.
    const std::size_t host_end = authority.starts_with('[') ? authority.find(']') : 0;
    if (host_end == std::string_view::npos) return wrong_server(authority);
    if (const std::size_t colon = authority.rfind(':');
        colon != std::string_view::npos && colon > host_end) {
        const std::string_view port = authority.substr(colon + 1);
        std::uint32_t value = 0;
        const bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [&](char c) {
            if (c < '0' || c > '9') return false;
            value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 70000);
            return true;
        });
        if (!digits || value > 65535)
            return transfer_error(fmt::format("zly port \"{}\" w adresie {}", port, authority));
        if (value != 443) return wrong_server(authority);
        host = authority.substr(0, colon);
    }
    if (!equals_ascii_nocase(host, UPDATE_HOST)) return wrong_server(authority);
    return Address{std::string(host), encode_request_target(path)};
}

CoreError status_error(long code) {
    if (code >= 300 && code <= 399)
        return transfer_error(fmt::format(
            "serwer przekierowuje zapytanie (kod {}) - sprawdz konfiguracje {}", code, UPDATE_HOST));
    return transfer_error(fmt::format("serwer zwrocil kod {}", code));
}

// libcurl's failures in the words the user sees for the system's HTTP stack.
CoreError curl_failure(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return transfer_error("przekroczono czas oczekiwania na serwer");
        case CURLE_COULDNT_RESOLVE_HOST:
            return transfer_error(fmt::format(
                "nie mozna odnalezc serwera {} (DNS) - sprawdz polaczenie z internetem",
                UPDATE_HOST));
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return transfer_error(fmt::format("nie mozna polaczyc sie z {}", UPDATE_HOST));
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_CRL_BADFILE:
            return transfer_error(fmt::format(
                "certyfikat HTTPS serwera {} jest nieprawidlowy - polaczenie odrzucone",
                UPDATE_HOST));
        case CURLE_SSL_CONNECT_ERROR:
            return transfer_error("nie udalo sie nawiazac bezpiecznego polaczenia (TLS)");
        case CURLE_FILESIZE_EXCEEDED:
            return transfer_error("plik wiekszy niz dozwolony");
        default:
            return transfer_error(fmt::format("błąd sieci libcurl {}: {}", static_cast<int>(code),
                                              curl_easy_strerror(code)));
    }
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) internal_error("curl_global_init");
    });
}

struct Transfer {
    CURL* handle = nullptr;
    std::uint64_t cap = 0;
    std::uint64_t total = 0;
    const ChunkSink* sink = nullptr;
    bool status_checked = false;
    std::optional<CoreError> failure;
};

std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    if (n == 0) return 0;
    // The status is known before the first body byte: a body that comes with
    // any status but 200 never reaches the sink.
    if (!t.status_checked) {
        long code = 0;
        curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &code);
        if (code != 200) {
            t.failure = status_error(code);
            return 0;
        }
        t.status_checked = true;
    }
    if (n > t.cap - t.total) {
        t.failure = transfer_error("plik wiekszy niz dozwolony");
        return 0;
    }
    t.total += n;
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    for (std::size_t off = 0; off < n; off += HTTPS_READ_SIZE) {
        Status s = (*t.sink)({p + off, std::min(HTTPS_READ_SIZE, n - off)});
        if (!s) {
            t.failure = std::move(s).error();
            return 0;
        }
    }
    return n;
}

#ifdef VARLO_UPDATE_TEST_SEAM
// Test builds only: the tests' server on the loopback stands in for the
// update host (same name, same port in the address), trusted through the
// tests' own authority and with short time-outs. Release builds have no such
// route: they cannot be sent anywhere else.
void apply_test_route(CURL* h, std::unique_ptr<curl_slist, ListFree>& connect_to, long& connect_s,
                      long& stall_s) {
    if (const auto to = platform::get_env("VARLO_TEST_UPDATE_CONNECT_TO")) {
        connect_to.reset(curl_slist_append(nullptr, ("::" + *to).c_str()));
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    if (const auto ca = platform::get_env("VARLO_TEST_UPDATE_CA")) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (const auto t = platform::get_env("VARLO_TEST_UPDATE_TIMEOUT")) {
        connect_s = std::max(1L, std::atol(t->c_str()));
        stall_s = connect_s;
    }
}
#endif

}  // namespace

Status https_get(std::string_view url, std::uint64_t cap, const ChunkSink& sink) {
    VARLO_TRY(const Address address, check_address(url));
    global_init();
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle) return transfer_error("nie można otworzyć sesji HTTPS");
    CURL* h = handle.get();

    Transfer t;
    t.handle = h;
    t.cap = cap;
    t.sink = &sink;
    long connect_s = CONNECT_TIMEOUT_S;
    long stall_s = STALL_TIMEOUT_S;
    std::unique_ptr<curl_slist, ListFree> connect_to;
#ifdef VARLO_UPDATE_TEST_SEAM
    apply_test_route(h, connect_to, connect_s, stall_s);
#endif
    // The host exactly as written; the request target is sent as the address
    // gives it (query and fragment included), not as libcurl would rewrite it.
    const std::string origin = "https://" + address.host + "/";
    curl_easy_setopt(h, CURLOPT_URL, origin.c_str());
    curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, address.request_target.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Varlo-Update");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_s);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_s);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(HTTPS_READ_SIZE));
    // A declared length over the cap ends the transfer before its body (0
    // would mean no cap to libcurl; the body check below covers that case).
    if (cap > 0)
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(std::min<std::uint64_t>(cap, INT64_MAX)));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    const CURLcode rc = curl_easy_perform(h);
    if (t.failure) return std::move(*t.failure);
    if (rc != CURLE_OK) return curl_failure(rc);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) return status_error(code);
    return {};
}

ChunkSink memory_sink(std::vector<std::uint8_t>& buffer) {
    return [&buffer](std::span<const std::uint8_t> chunk) -> Status {
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        return {};
    };
}

CoreError digest_mismatch_error() {
    return CoreError::tampered("pobrany plik ma inna sume SHA-256 niz podpisany opis - odrzucony");
}

}  // namespace varlo::update
