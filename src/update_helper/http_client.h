// SPDX-License-Identifier: MIT
#pragma once
// The update component's HTTP client over libcurl, which the first request loads at run
// time (a request fails with "libcurl is not available: …" when it cannot be loaded) and
// which then stays loaded: one prepared handle per request, TLS verified against the
// system's certificate authorities (or SSL_CERT_FILE / SSL_CERT_DIR), the proxy the
// standard environment variables name, redirects followed (https only, unless the request
// allows http), the body bounded by the request's limit, no timeout. Blocks the calling
// thread until the whole body has arrived. Error texts name the cause in parentheses:
// "error sending request (Could not resolve host: …) for url (…)".

#include <functional>
#include <string>
#include <string_view>

#include "update/updater.h"

namespace corvellan::update {

// "corvellan-updater/<version>".
std::string_view user_agent_token();

// The proxy for a request of `scheme` ("https" or "http") as the environment names it:
// HTTPS_PROXY / https_proxy for https, HTTP_PROXY / http_proxy for http, then
// ALL_PROXY / all_proxy; "" for none. `getenv` reads one variable (nullptr when unset).
std::string proxy_from_environment(std::string_view scheme, const std::function<const char*(const char*)>& getenv);

// The canonical reason phrase of an HTTP status code ("Not Found"), "" when unknown.
std::string_view reason_phrase(int status);

// Performs one GET. Never throws.
HttpResponse http_get(const HttpRequest& request);

}  // namespace corvellan::update
