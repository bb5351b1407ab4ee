// SPDX-License-Identifier: MIT
#include "update_helper/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "common/ascii.h"
#include "common/guard.h"
#include "common/result.h"
#include "update/errors.h"

#ifndef CORVELLAN_UPDATER_VERSION
#error "CORVELLAN_UPDATER_VERSION must be defined by the build"
#endif

namespace corvellan::update {
namespace {

// libcurl is loaded at run time, when the first request needs it, not linked: linked,
// it and its TLS and directory-service libraries are relocated at every start of the
// shell, while only the background update cycle uses them.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// The libcurl functions the client calls; the header gives their types.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

std::string not_available() {
  const char* why = dlerror();
  return std::string("libcurl is not available: ") + (why ? why : "unknown error");
}

template <typename F>
bool resolve(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

// Loads and initialises libcurl. It stays loaded for the life of the process: its
// resolver threads and its TLS library's thread-exit handlers may still run after a
// request has returned, so unloading it is never safe.
Result<const CurlApi*> load_curl() {
  dlerror();  // clear an earlier error
  void* handle = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return unexpected(not_available());
  auto* a = new CurlApi;  // never freed, like the library
  if (!resolve(handle, "curl_global_init", a->global_init) || !resolve(handle, "curl_easy_init", a->easy_init) ||
      !resolve(handle, "curl_easy_cleanup", a->easy_cleanup) || !resolve(handle, "curl_easy_setopt", a->easy_setopt) ||
      !resolve(handle, "curl_easy_perform", a->easy_perform) || !resolve(handle, "curl_easy_getinfo", a->easy_getinfo) ||
      !resolve(handle, "curl_easy_strerror", a->easy_strerror) ||
      !resolve(handle, "curl_slist_append", a->slist_append) ||
      !resolve(handle, "curl_slist_free_all", a->slist_free_all)) {
    std::string error = not_available();
    delete a;
    dlclose(handle);
    return unexpected(std::move(error));
  }
  if (a->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    delete a;
    return unexpected(std::string("libcurl could not be initialised"));
  }
  return static_cast<const CurlApi*>(a);
}

// The library, loaded by the first request that needs it; a failed load is tried again
// by the next request.
Result<const CurlApi*> curl_api() {
  static std::mutex mutex;
  static const CurlApi* loaded = nullptr;
  std::lock_guard lock(mutex);
  if (!loaded) {
    auto api = load_curl();
    if (!api) return api;
    loaded = *api;
  }
  return loaded;
}

struct EasyCleanup {
  const CurlApi* api;
  void operator()(CURL* handle) const { api->easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
  const CurlApi* api;
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// What the callbacks collect for one transfer.
struct Transfer {
  std::size_t body_limit = 0;
  int status = 0;
  std::string server_reason;
  bool headers_complete = false;  // the blank line after the last response's headers
  ByteBuffer body;
  // Set when the client itself ended the transfer over the body: why.
  std::string body_refused;
};

bool is_redirect(int status) { return status >= 300 && status <= 399; }

bool header_named(std::string_view line, std::string_view name, std::string_view& value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  if (!equals_ignoring_ascii_case(line.substr(0, name.size()), name)) return false;
  value = line.substr(name.size() + 1);
  return true;
}

// Called once per header line, for every response of the transfer (redirects too; not a
// proxy's CONNECT answer). Returning less than the line's size ends the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  return guarded("update request header callback", size_t{0}, [&]() -> size_t {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    std::string_view value;
    if (line.starts_with("HTTP/")) {
      // Status line: HTTP-version SP status-code SP [reason-phrase] CRLF
      t->headers_complete = false;
      t->server_reason.clear();
      t->status = 0;
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        const std::string_view code = line.substr(sp + 1, 3);
        for (char c : code) {
          if (c < '0' || c > '9') return line.size();
          t->status = t->status * 10 + (c - '0');
        }
        std::string_view reason = line.substr(std::min(line.size(), sp + 5));
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' '))
          reason.remove_suffix(1);
        t->server_reason = std::string(reason);
      }
    } else if (line == "\r\n" || line == "\n") {
      t->headers_complete = true;
    } else if (t->status >= 200 && !is_redirect(t->status) && header_named(line, "content-length", value)) {
      // The announced size: refused at once when over the bound, else room made for it.
      if (const auto length = content_length(value)) {
        if (*length > t->body_limit) {
          t->body_refused = body_too_large(t->body_limit);
          return 0;
        }
        t->body.reserve(static_cast<std::size_t>(*length));  // a failure shows while receiving
      }
    }
    return line.size();
  });
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  return guarded("update request body callback", size_t{0}, [&]() -> size_t {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (n > t->body_limit - t->body.size()) {
      t->body_refused = body_too_large(t->body_limit);
      return 0;
    }
    if (!t->body.append(data, n)) {
      t->body_refused = "out of memory";
      return 0;
    }
    return n;
  });
}

// Code and reason phrase: the canonical phrase, else the server's, else the code alone.
std::string status_text(const Transfer& t) {
  std::string_view reason = reason_phrase(t.status);
  if (reason.empty()) reason = t.server_reason;
  std::string out = std::to_string(t.status);
  if (!reason.empty()) out += " " + std::string(reason);
  return out;
}

const char* env(const char* name) { return std::getenv(name); }

// The client's message, the reason in parentheses when there is one, then the URL.
HttpResponse failure(HttpResponse::Failure kind, std::string_view message, std::string_view reason,
                     std::string_view url) {
  HttpResponse r;
  r.failure = kind;
  std::string text(message);
  if (!reason.empty()) text += " (" + std::string(reason) + ")";
  r.error = errors::http_client(text, url);
  return r;
}

}  // namespace

std::string_view user_agent_token() { return "corvellan-updater/" CORVELLAN_UPDATER_VERSION; }

std::string proxy_from_environment(std::string_view scheme, const std::function<const char*(const char*)>& getenv) {
  auto first = [&](std::initializer_list<const char*> names) -> std::string {
    for (const char* name : names) {
      const char* v = getenv(name);
      if (v && *v) return v;
    }
    return {};
  };
  std::string proxy;
  if (scheme == "https") proxy = first({"HTTPS_PROXY", "https_proxy"});
  else if (scheme == "http") proxy = first({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty()) proxy = first({"ALL_PROXY", "all_proxy"});
  return proxy;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

HttpResponse http_get(const HttpRequest& request) {
  using Failure = HttpResponse::Failure;
  // A plain http URL is refused before anything is sent; a redirect to one, by curl.
  if (request.https_only && !request.url.starts_with("https:"))
    return failure(Failure::kRequest, "error sending request", "the URL is not https", request.url);

  const auto api = curl_api();
  if (!api) return failure(Failure::kClient, "builder error", api.error(), request.url);
  const CurlApi& curl = **api;

  CurlPtr handle(curl.easy_init(), EasyCleanup{&curl});
  if (!handle) return failure(Failure::kClient, "builder error", "", "");

  const std::string accept = "Accept: " + request.accept;
  SlistPtr headers(curl.slist_append(nullptr, accept.c_str()), SlistFree{&curl});
  if (!headers) return failure(Failure::kClient, "builder error", "", "");

  const std::string user_agent(user_agent_token());
  // The scheme decides which proxy variable applies; the URL was parsed before.
  const std::string scheme = request.url.substr(0, request.url.find(':'));
  // libcurl reads only some of these variables itself (not upper-case HTTP_PROXY), so
  // the choice is made here and handed over explicitly, with NO_PROXY beside it.
  const std::string proxy = proxy_from_environment(scheme, env);
  const char* no_proxy = env("NO_PROXY");
  if (!no_proxy || !*no_proxy) no_proxy = env("no_proxy");
  const char* ca_file = env("SSL_CERT_FILE");
  const char* ca_dir = env("SSL_CERT_DIR");
  const long verify_peer = request.accept_invalid_certs ? 0L : 1L;
  const long verify_host = request.accept_invalid_hostnames ? 0L : 2L;
  const char* protocols = request.https_only ? "https" : "http,https";

  Transfer transfer;
  transfer.body_limit = request.body_limit;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  const auto set = curl.easy_setopt;
  bool ok = set(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
            set(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
            set(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
            set(h, CURLOPT_USERAGENT, user_agent.c_str()) == CURLE_OK &&
            set(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            // A proxy's CONNECT answer is not the server's: a failure after it (TLS, a
            // reset) is a failure to send the request, not to read a body.
            set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            set(h, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
            set(h, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
            set(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
            set(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            set(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
            set(h, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
            set(h, CURLOPT_NOPROXY, no_proxy ? no_proxy : "") == CURLE_OK &&
            set(h, CURLOPT_SSL_VERIFYPEER, verify_peer) == CURLE_OK &&
            set(h, CURLOPT_SSL_VERIFYHOST, verify_host) == CURLE_OK &&
            set(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify_peer) == CURLE_OK &&
            set(h, CURLOPT_PROXY_SSL_VERIFYHOST, verify_host) == CURLE_OK &&
            set(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            set(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
            set(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            set(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  if (ok && ca_file && *ca_file) {
    ok = set(h, CURLOPT_CAINFO, ca_file) == CURLE_OK &&
         set(h, CURLOPT_PROXY_CAINFO, ca_file) == CURLE_OK;
  }
  if (ok && ca_dir && *ca_dir) {
    ok = set(h, CURLOPT_CAPATH, ca_dir) == CURLE_OK &&
         set(h, CURLOPT_PROXY_CAPATH, ca_dir) == CURLE_OK;
  }
  if (!ok) return failure(Failure::kClient, "builder error", error_buffer, request.url);

  const CURLcode rc = curl.easy_perform(h);
  if (rc != CURLE_OK) {
    // The body went over its bound, or the final response's headers arrived and it was
    // not a redirect being followed: the body is what failed.
    const bool got_response = !transfer.body_refused.empty() ||
                              (transfer.headers_complete && transfer.status >= 200 && !is_redirect(transfer.status));
    std::string reason = transfer.body_refused;
    if (reason.empty()) reason = error_buffer[0] ? error_buffer : curl.easy_strerror(rc);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && request.https_only) reason = "redirected to a URL that is not https";
    if (!got_response) return failure(Failure::kRequest, "error sending request", reason, request.url);
    HttpResponse r = failure(Failure::kBody, "request or response body error", reason, request.url);
    r.status = transfer.status;
    r.status_text = status_text(transfer);
    return r;
  }

  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.status = static_cast<int>(status);
  HttpResponse r;
  r.status = transfer.status;
  r.status_text = status_text(transfer);
  r.body = std::move(transfer.body);
  return r;
}

}  // namespace corvellan::update
