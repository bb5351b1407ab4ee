// SPDX-License-Identifier: MIT
#include "update/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>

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
  // The pointers stay null until CurlLibrary::load() has resolved them, and load() gives out no
  // library with one missing, so callers of api() need no null checks.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  // Variadic, so the compiler cannot convert the last argument: it must already have the type the
  // option expects, which is why numbers are passed as long (1L, not 1).
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The loaded library, initialised; cleaned up and unloaded when the last owner lets go.
class CurlLibrary {
 public:
  // The object is created first and filled step by step, so every early return runs the destructor
  // and undoes just the steps that succeeded. The result is shared, because requests and the
  // global slot each own it.
  static Result<std::shared_ptr<const CurlLibrary>> load() {
    std::shared_ptr<CurlLibrary> lib(new CurlLibrary);
    dlerror();  // clear an earlier error
    // RTLD_NOW makes an unresolved dependency fail here, with a message from dlerror(), instead of
    // during a later call. RTLD_LOCAL keeps libcurl's symbols from being used to resolve libraries
    // loaded afterwards.
    lib->handle_.reset(dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL));
    if (!lib->handle_) return unexpected(not_available());
    CurlApi& a = lib->api_;
    // The chain stops at the first missing function, so the dlerror() text read by not_available()
    // is about that function and no later lookup has replaced it.
    if (!lib->resolve("curl_global_init", a.global_init) || !lib->resolve("curl_global_cleanup", a.global_cleanup) ||
        !lib->resolve("curl_easy_init", a.easy_init) || !lib->resolve("curl_easy_cleanup", a.easy_cleanup) ||
        !lib->resolve("curl_easy_setopt", a.easy_setopt) || !lib->resolve("curl_easy_perform", a.easy_perform) ||
        !lib->resolve("curl_easy_getinfo", a.easy_getinfo) || !lib->resolve("curl_slist_append", a.slist_append) ||
        !lib->resolve("curl_slist_free_all", a.slist_free_all))
      return unexpected(not_available());
    // Runs only after all functions are resolved, so a successful initialisation can be undone by
    // global_cleanup. On failure initialised_ stays false and the destructor merely closes the
    // library.
    if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return unexpected(std::string("libcurl could not be initialised"));
    lib->initialised_ = true;
    return std::shared_ptr<const CurlLibrary>(std::move(lib));
  }

  ~CurlLibrary() {
    // The destructor body runs before the members are destroyed, so libcurl's code is still mapped
    // during this call.
    if (initialised_) api_.global_cleanup();
    // handle_ closes the library after this.
  }
  // A copy would run global_cleanup a second time for a single initialisation; ownership is shared
  // through shared_ptr instead.
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

  const CurlApi& api() const { return api_; }

 private:
  CurlLibrary() = default;

  // Must run before any other dl call: dlerror() describes the latest failure and clears it when
  // read. It may also return null, hence the fallback text.
  static std::string not_available() {
    const char* why = dlerror();
    return std::string("libcurl is not available: ") + (why ? why : "unknown error");
  }

  // F is deduced from the field passed as `out`, so the cast takes the field's declared type. The
  // name string is not checked against it: a name paired with the wrong field would still compile.
  template <typename F>
  bool resolve(const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle_.get(), name));
    return out != nullptr;
  }

  struct Closer {
    // unique_ptr skips the deleter for a null handle, so a failed dlopen leads to no dlclose.
    void operator()(void* handle) const { dlclose(handle); }
  };
  // The pointers in api_ lead into this library and are dead once the handle closes; anyone
  // calling them must hold a shared_ptr to the CurlLibrary.
  std::unique_ptr<void, Closer> handle_;
  CurlApi api_;
  bool initialised_ = false;
};

// The library between the first request and unload_http_client(). Never destroyed: a
// detached update cycle may still be running while the process exits.
struct LoadedLibrary {
  // Guards `library`, both when it is loaded and when it is taken away.
  std::mutex mutex;
  std::shared_ptr<const CurlLibrary> library;
};
LoadedLibrary& loaded_library() {
  // Initialisation of a function-level static is thread-safe, so the first callers may arrive on
  // several threads at once.
  static auto* loaded = new LoadedLibrary;
  return *loaded;
}

// Returns a further owner of the library, not a bare reference, so unload_http_client() cannot
// unload it under a running request. The lock is held while loading, so simultaneous first
// requests load it once.
Result<std::shared_ptr<const CurlLibrary>> acquire_library() {
  LoadedLibrary& loaded = loaded_library();
  std::lock_guard lock(loaded.mutex);
  if (!loaded.library) {
    auto lib = CurlLibrary::load();
    // A failure is not stored: the slot stays empty and the next request tries to load again.
    if (!lib) return lib;
    loaded.library = std::move(*lib);
  }
  return loaded.library;
}

// Points into the CurlLibrary, so the shared_ptr to the library must outlive each CurlPtr.
// http_get() ensures this by declaring the library first, as locals are destroyed in reverse
// order.
struct EasyCleanup {
  const CurlApi* api;
  void operator()(CURL* handle) const { api->easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, EasyCleanup>;

// Needs the library alive just as EasyCleanup does. libcurl does not copy a header list, so the
// list also has to live until the transfer has ended.
struct SlistFree {
  const CurlApi* api;
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// What the callbacks collect for one transfer.
struct Transfer {
  // Stays 0 until a status line with a code has been read; http_get() uses that to tell whether a
  // response arrived at all.
  int status = 0;
  std::string server_reason;
  bool headers_complete = false;  // the blank line after the last response's headers
  std::string body;
};

// Called once per header line, for every response of the transfer (redirects too).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl does not null-terminate header data, so the length must come from size * count.
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // Status line: HTTP-version SP status-code SP [reason-phrase] CRLF
    t->headers_complete = false;
    // Each status line starts a new response, so what a redirect or an interim response left
    // behind is dropped here.
    t->server_reason.clear();
    t->status = 0;
    const size_t sp = line.find(' ');
    // Three characters must follow the space. For "HTTP/1.1 404 Not Found" the space is at 8, the
    // code is at 9 to 11 and the reason starts at 13, which is sp + 5.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      const std::string_view code = line.substr(sp + 1, 3);
      for (char c : code) {
        if (c < '0' || c > '9') return size * count;
        t->status = t->status * 10 + (c - '0');
      }
      // The clamp matters for a line ending right after the code: with "HTTP/2 200" sp + 5 is 11
      // but the size is 10, and substr would throw for a start past the end.
      std::string_view reason = line.substr(std::min(line.size(), sp + 5));
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' '))
        reason.remove_suffix(1);
      t->server_reason = std::string(reason);
    }
  } else if (line == "\r\n" || line == "\n") {
    t->headers_complete = true;
  }
  // Any other return value tells libcurl that the callback failed, and it aborts the transfer.
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  // The body arrives in pieces of arbitrary size, so each one is appended; the pieces are raw
  // bytes and may contain nulls.
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

// Code and reason phrase: the canonical phrase, else the server's, else the code alone.
std::string status_text(const Transfer& t) {
  // For example, 404 gives "404 Not Found" whatever the server wrote; an unlisted 299 gives the
  // server's phrase, or plain "299" if it sent none.
  std::string_view reason = reason_phrase(t.status);
  if (reason.empty()) reason = t.server_reason;
  std::string out = std::to_string(t.status);
  if (!reason.empty()) out += " " + std::string(reason);
  return out;
}

const char* env(const char* name) { return std::getenv(name); }

HttpResponse failure(HttpResponse::Failure kind, std::string_view message, std::string_view url) {
  HttpResponse r;
  r.failure = kind;
  r.error = errors::http_client(message, url);
  return r;
}

}  // namespace

// The two literals are joined at compile time, so the returned view stays valid for the life of
// the process.
std::string_view user_agent_token() { return "corvellan-updater/" CORVELLAN_UPDATER_VERSION; }

// The lookup is a parameter, so the choice depends only on the arguments. An empty result means
// that no proxy variable applies.
std::string proxy_from_environment(std::string_view scheme, const std::function<const char*(const char*)>& getenv) {
  auto first = [&](std::initializer_list<const char*> names) -> std::string {
    for (const char* name : names) {
      const char* v = getenv(name);
      // A variable set to an empty string counts as unset, and the search goes on to the next
      // name.
      if (v && *v) return v;
    }
    return {};
  };
  std::string proxy;
  // The variable for the scheme wins over ALL_PROXY, and upper case over lower case. With
  // https_proxy=a and ALL_PROXY=b, an https URL gets a and an http URL gets b.
  if (scheme == "https") proxy = first({"HTTPS_PROXY", "https_proxy"});
  else if (scheme == "http") proxy = first({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty()) proxy = first({"ALL_PROXY", "all_proxy"});
  return proxy;
}

// The views refer to string literals and never expire. An empty result for an unlisted code is
// what makes status_text() turn to the server's phrase.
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

// Blocks the calling thread until the transfer ends, and reports problems through
// HttpResponse::failure. An HTTP error status such as 404 is not a failure here: it comes back as
// a response with its status and body.
HttpResponse http_get(const HttpRequest& request) {
  // Held for the whole transfer: the library stays loaded until this request is done.
  const auto library = acquire_library();
  if (!library) return failure(HttpResponse::Failure::kClient, library.error(), request.url);
  const CurlApi& curl_api = (*library)->api();

  CurlPtr curl(curl_api.easy_init(), EasyCleanup{&curl_api});
  if (!curl) return failure(HttpResponse::Failure::kClient, "builder error", "");

  const std::string accept = "Accept: " + request.accept;
  // Appending to a null list creates one. libcurl copies the string itself, but a null result
  // means it ran out of memory.
  SlistPtr headers(curl_api.slist_append(nullptr, accept.c_str()), SlistFree{&curl_api});
  if (!headers) return failure(HttpResponse::Failure::kClient, "builder error", "");

  const std::string user_agent(user_agent_token());
  // The scheme decides which proxy variable applies; the URL was parsed before.
  const std::string scheme = request.url.substr(0, request.url.find(':'));
  // libcurl reads only some of these variables itself (not upper-case HTTP_PROXY), so
  // the choice is made here and handed over explicitly, with NO_PROXY beside it.
  const std::string proxy = proxy_from_environment(scheme, env);
  // Either variable may be missing, so no_proxy can still be null after the next line; the option
  // call below then passes an empty string.
  const char* no_proxy = env("NO_PROXY");
  if (!no_proxy || !*no_proxy) no_proxy = env("no_proxy");
  const char* ca_file = env("SSL_CERT_FILE");
  const char* ca_dir = env("SSL_CERT_DIR");
  // Certificate and host name checks are switched separately, and the same two values are used for
  // the server and for an https proxy. For the host check, 2 demands a matching name and 0 turns
  // the check off.
  const long verify_peer = request.accept_invalid_certs ? 0L : 1L;
  const long verify_host = request.accept_invalid_hostnames ? 0L : 2L;

  // Handed to libcurl by address for both callbacks, so it must stay in place until easy_perform()
  // returns.
  Transfer transfer;
  CURL* h = curl.get();
  const auto set = curl_api.easy_setopt;
  // The chain stops at the first option libcurl refuses, including one the loaded library does not
  // know, and the request then ends as "builder error" without being sent. An empty CURLOPT_PROXY
  // means no proxy and also stops libcurl from consulting the environment itself. NOSIGNAL keeps
  // it from using signals, which would affect the other threads of the process. The protocol
  // limits hold for the first URL and for redirects alike.
  bool ok = set(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
            set(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
            set(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
            set(h, CURLOPT_USERAGENT, user_agent.c_str()) == CURLE_OK &&
            set(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            set(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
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
  // Set only when the variable has a value; otherwise libcurl keeps its built-in certificate
  // location. The proxy has options of its own and needs the same file.
  if (ok && ca_file && *ca_file) {
    ok = set(h, CURLOPT_CAINFO, ca_file) == CURLE_OK &&
         set(h, CURLOPT_PROXY_CAINFO, ca_file) == CURLE_OK;
  }
  if (ok && ca_dir && *ca_dir) {
    ok = set(h, CURLOPT_CAPATH, ca_dir) == CURLE_OK &&
         set(h, CURLOPT_PROXY_CAPATH, ca_dir) == CURLE_OK;
  }
  if (!ok) return failure(HttpResponse::Failure::kClient, "builder error", request.url);

  const CURLcode rc = curl_api.easy_perform(h);
  // A connection cut in the middle of a 200 body counts as kBody, since the headers were complete.
  // A failed connection leaves status 0 and counts as kRequest, and so does an eleventh redirect,
  // where the last status is a 3xx.
  if (rc != CURLE_OK) {
    // The final response's headers arrived and it was not a redirect being followed:
    // the body is what failed.
    const bool got_response = transfer.headers_complete && transfer.status >= 200 &&
                              !(transfer.status >= 300 && transfer.status <= 399);
    if (!got_response) return failure(HttpResponse::Failure::kRequest, "error sending request", request.url);
    HttpResponse r = failure(HttpResponse::Failure::kBody, "request or response body error", request.url);
    // The status accompanies a body failure, so the caller can still see what the server answered.
    r.status = transfer.status;
    r.status_text = status_text(transfer);
    return r;
  }

  // Must be a long: easy_getinfo writes through an untyped variadic pointer and would overrun an
  // int.
  long status = 0;
  curl_api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl's code for the last response replaces the parsed one, while the reason phrase still
  // comes from on_header().
  transfer.status = static_cast<int>(status);
  HttpResponse r;
  r.status = transfer.status;
  r.status_text = status_text(transfer);
  r.body = std::move(transfer.body);
  return r;
}

void unload_http_client() {
  // Declared outside the locked block so that the last reference is dropped after the mutex is
  // released; cleanup and dlclose then do not hold up acquire_library().
  std::shared_ptr<const CurlLibrary> last;
  {
    LoadedLibrary& loaded = loaded_library();
    std::lock_guard lock(loaded.mutex);
    // Moving leaves the slot null, so a later request loads the library afresh.
    last = std::move(loaded.library);
  }
  // Cleaned up and closed here, or by a request still running when it finishes.
}

}  // namespace corvellan::update
