// SPDX-License-Identifier: MIT
// The check and the download over the curl client against a real HTTPS feed on
// 127.0.0.1 (tests/update/feed_server.py) whose certificate comes from a test CA made
// at test time, trusted through SSL_CERT_FILE.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "../update/test_support.h"
#include "update/errors.h"
#include "update_helper/http_client.h"
#include "update/updater.h"

namespace corvellan::update {
namespace {

using namespace testing_support;

// Runs check, download and http_get against a Python feed server that lives in a child process.
// The suite setup forks it, reads its ports from its standard output and makes the test CA the
// trusted one. Each test then writes the answers it wants to routes.json, builds an updater for
// version 0.4.0 and compares the result as text; requests.log and proxy.log show what reached the
// server and the proxy. The environment belongs to the whole process, so a test that changes a
// variable has to put it back before it ends.
class Feed : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(make_temp_dir());
    // One pipe for each direction; index 0 is the end to read from, index 1 the end to write to.
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      // The child must not keep the write end of its own standard input, or it would not see end
      // of file when the parent closes stdin_.
      close(to_child[1]);
      close(from_child[0]);
      const std::string script = CORVELLAN_SOURCE_DIR "/tests/update/feed_server.py";
      execlp("python3", "python3", script.c_str(), dir_->c_str(), nullptr);
      // Reached only if execlp failed. _exit skips the exit handlers and the stdio buffers copied
      // from the parent, which would otherwise run or be written a second time.
      _exit(127);
    }
    close(to_child[0]);
    // With the parent's copy of the write end closed, a child that dies early gives end of file
    // below instead of a read that waits forever.
    close(from_child[1]);
    stdin_ = to_child[1];  // the server ends when this closes
    FILE* out = fdopen(from_child[0], "r");
    // Waits until the server has announced its ports, so no test starts before that. An early end
    // of the child leaves fewer than three values and fails the setup.
    ASSERT_EQ(std::fscanf(out, "READY %d %d %d", &port_, &proxy_port_, &refused_port_), 3);
    setenv("SSL_CERT_FILE", (*dir_ + "/ca.pem").c_str(), 1);
    // Proxy and certificate settings inherited from the caller's shell would change where requests
    // go and which certificates are trusted.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                          "NO_PROXY", "no_proxy", "SSL_CERT_DIR"})
      unsetenv(v);
  }
  static void TearDownTestSuite() {
    close(stdin_);
    kill(pid_, SIGTERM);
    // Reaps the child before the directory is removed, so that it no longer writes there.
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(*dir_);
  }

  // Writes the routes the server answers with.
  static void routes(const nlohmann::json& table) { write_file(*dir_ + "/routes.json", table.dump()); }
  static std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // A URL on the port where nothing accepts connections, for a failure before any HTTP exchange.
  static std::string refused(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(refused_port_) + path;
  }
  // Parses the whole log, one JSON object per line, so back() is the latest request.
  static std::vector<nlohmann::json> requests() {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(*dir_ + "/requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // The key can be any text because these tests stop before signature verification. The installed
  // version, 0.4.0, is what the offers are measured against.
  static Updater updater(std::vector<std::string> endpoints, bool allow_downgrades = false) {
    UpdaterSettings s;
    s.endpoints = std::move(endpoints);
    s.pubkey = "unused";
    s.allow_downgrades = allow_downgrades;
    return *build_updater(s, *semver::parse("0.4.0"), std::string("/opt/corvellan.AppImage"), BundleType::kAppImage);
  }
  // The version is repeated in the signature field, so an offer shows which manifest it came from.
  static nlohmann::json manifest(const std::string& version) {
    return {{"version", version},
            {"notes", "notes"},
            {"pub_date", "2024-05-01T12:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", url("/pkg")}, {"signature", "sig-" + version}}}}}};
  }
  // Three results are told apart: an error with its cause blanked, "nothing" when there is no
  // update to offer, and "offer" with the version.
  static std::string outcome(const Result<std::optional<UpdateOffer>>& r) {
    if (!r) return without_reason(r.error());
    return *r ? "offer " + (*r)->version : "nothing";
  }
  // An HTTP-client error with the cause in its parentheses replaced by "(…)", for the
  // cases where the cause's wording (a duration, a port) is not what is checked.
  static std::string without_reason(const std::string& error) {
    const size_t url = error.find(" for url (");
    const std::string head = error.substr(0, url);
    const size_t open = head.find(" (");
    // An error with no cause in parentheses, such as a decoding error, comes back unchanged.
    if (open == std::string::npos || !head.ends_with(")")) return error;
    return head.substr(0, open) + " (…)" + (url == std::string::npos ? "" : error.substr(url));
  }
  // Holds the same placeholder that without_reason writes, so it matches only errors that went
  // through outcome or without_reason.
  static std::string sending(const std::string& url) { return errors::http_client("error sending request (…)", url); }
  static std::string body_error(const std::string& url) {
    return errors::http_client("request or response body error (…)", url);
  }

  static inline std::string* dir_ = nullptr;
  static inline pid_t pid_ = 0;
  static inline int stdin_ = -1;
  static inline int port_ = 0, proxy_port_ = 0, refused_port_ = 0;
};

TEST_F(Feed, RefusedThenValid) {
  routes({{"/valid.json", {{"body", manifest("0.5.0").dump()}}}});
  // The first endpoint refuses the connection, and the check goes on to the second.
  auto r = check(updater({refused("/a.json"), url("/valid.json")}), http_get);
  ASSERT_EQ(outcome(r), "offer 0.5.0");
  const UpdateOffer& offer = **r;
  EXPECT_EQ(offer.download_url, url("/pkg"));
  EXPECT_EQ(offer.signature, "sig-0.5.0");
  EXPECT_EQ(offer.platform_key, "linux-x86_64");
  EXPECT_EQ(offer.installed_file, "/opt/corvellan.AppImage");
  EXPECT_EQ(offer.pub_date, "2024-05-01T12:00:00Z");
  EXPECT_EQ(offer.raw_json["notes"], "notes");
  const auto log = requests();
  // The refused attempt never reached the server, so one request is expected in the log.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["accept"], "application/json");
  EXPECT_EQ(log[0]["user_agent"], std::string(user_agent_token()));
  EXPECT_EQ(user_agent_token(), "corvellan-updater/0.4.0");
}

// Whether libcurl is mapped into this process (the test does not link it).
bool curl_loaded() {
  // RTLD_NOLOAD gives a handle only if the library is already mapped and loads nothing itself. A
  // successful call still adds a reference, which dlclose takes back.
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

TEST_F(Feed, LibcurlLoadedOnFirstUseAndKept) {
  routes({{"/valid", {{"body", manifest("0.5.0").dump()}}}});
  // Run alone, as CTest runs every case, nothing has loaded it before.
  if (testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
    EXPECT_FALSE(curl_loaded());
  }
  EXPECT_EQ(outcome(check(updater({url("/valid")}), http_get)), "offer 0.5.0");
  EXPECT_TRUE(curl_loaded());
  // It stays: its resolver threads may outlive a request.
  EXPECT_EQ(outcome(check(updater({refused("/x")}), http_get)), sending(refused("/x")));
  EXPECT_TRUE(curl_loaded());
  EXPECT_EQ(outcome(check(updater({url("/valid")}), http_get)), "offer 0.5.0");
}

// Endpoints are asked in order. A failed status, a refused connection or a bad pub_date moves on
// to the next one; a 204 or a body that is not JSON ends the check. If none gives an answer, the
// last error is reported, as in "500 then refused", while failed statuses alone give kNoRelease.
TEST_F(Feed, PerEndpointRules) {
  routes({{"/500", {{"status", 500}}},
          {"/204", {{"status", 204}}},
          {"/not-json", {{"body", "<html>"}}},
          {"/yesterday", {{"body", nlohmann::json{{"version", "0.5.0"}, {"pub_date", "yesterday"}, {"platforms", nlohmann::json::object()}}.dump()}}},
          {"/v-name", {{"body", nlohmann::json{{"name", "v0.5.0"}, {"url", url("/pkg")}, {"signature", "s"}}.dump()}}},
          {"/valid", {{"body", manifest("0.5.0").dump()}}},
          {"/redirect", {{"status", 302}, {"location", "/valid"}}}});
  const struct {
    const char* name;
    std::vector<std::string> endpoints;
    std::string outcome;
  } cases[] = {
      {"500 then refused", {url("/500"), refused("/b")}, sending(refused("/b"))},
      {"404 twice", {url("/missing-a"), url("/missing-b")}, std::string(errors::kNoRelease)},
      {"204 ends the check", {url("/204"), url("/valid")}, "nothing"},
      {"refused then 204", {refused("/a"), url("/204")}, "nothing"},
      {"not JSON ends the check", {url("/not-json"), url("/valid")},
       errors::http_client("error decoding response body", url("/not-json"))},
      {"bad pub_date moves on", {url("/yesterday"), url("/valid")}, "offer 0.5.0"},
      {"bad pub_date alone", {url("/yesterday")},
       "invalid value for `pub_date`: invalid RFC 3339 date-time: expected 4-digit year at offset 0"},
      {"name with a v", {url("/v-name")}, "offer 0.5.0"},
      {"redirect followed", {url("/redirect")}, "offer 0.5.0"},
      {"templated path", {url("/%7B%7Btarget%7D%7D-{{arch}}")}, std::string(errors::kNoRelease)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check(updater(c.endpoints), http_get)), c.outcome) << c.name;
  // The non-JSON answer ended the check: /valid was not asked after it.
  const auto log = requests();
  bool templated = false;
  // The log holds the cases in the order they ran. After /not-json comes the next case's
  // /yesterday; a check that had gone on would have put /valid there.
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i]["path"] == "/not-json" && i + 1 < log.size()) {
      EXPECT_NE(log[i + 1]["path"], "/valid");
    }
    // Both spellings of the braces are filled in, percent-encoded and plain, so the templated case
    // asks for /linux-x86_64. It has no route, hence the kNoRelease expected above.
    templated = templated || log[i]["path"] == "/linux-x86_64";
  }
  EXPECT_TRUE(templated);
}

TEST_F(Feed, VersionDecisionAndPlatforms) {
  routes({{"/same", {{"body", manifest("0.4.0").dump()}}},
          {"/beta", {{"body", manifest("0.4.0-beta.1").dump()}}},
          {"/other-os", {{"body", nlohmann::json{{"version", "0.5.0"}, {"platforms", {{"windows-x86_64", {{"url", url("/w")}, {"signature", "s"}}}}}}.dump()}}},
          {"/other-os-old", {{"body", nlohmann::json{{"version", "0.3.0"}, {"platforms", {{"windows-x86_64", {{"url", url("/w")}, {"signature", "s"}}}}}}.dump()}}}});
  EXPECT_EQ(outcome(check(updater({url("/same")}), http_get)), "nothing");
  // A pre-release sorts before its release, so 0.4.0-beta.1 is older than the installed 0.4.0 and
  // is offered only when downgrades are allowed.
  EXPECT_EQ(outcome(check(updater({url("/beta")}), http_get)), "nothing");
  EXPECT_EQ(outcome(check(updater({url("/beta")}, /*allow_downgrades=*/true), http_get)), "offer 0.4.0-beta.1");
  // Allowing downgrades does not offer the installed version again.
  EXPECT_EQ(outcome(check(updater({url("/same")}, /*allow_downgrades=*/true), http_get)), "nothing");
  // A missing platform is an error only when the version would have been offered: 0.5.0 for
  // Windows alone fails here, while 0.3.0 below gives "nothing".
  EXPECT_EQ(outcome(check(updater({url("/other-os")}), http_get)),
            "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
            "response `platforms` object");
  EXPECT_EQ(outcome(check(updater({url("/other-os-old")}), http_get)), "nothing");
}

TEST_F(Feed, Download) {
  std::string package(3'000'000, 'p');
  write_file(*dir_ + "/package.bin", package);
  routes({{"/pkg", {{"body_file", *dir_ + "/package.bin"}}},
          {"/moved", {{"status", 301}, {"location", url("/pkg")}}},
          {"/cut", {{"body", "partial body"}, {"drop_after_headers", true}}}});
  // The endpoint is not contacted, because download takes its address from the offer.
  const Updater u = updater({url("/unused")});
  auto offer_for = [](const std::string& download_url) {
    UpdateOffer o;
    o.download_url = download_url;
    return o;
  };
  auto got = download(u, offer_for(url("/moved")), http_get);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->view(), package);
  // The last request is the one the redirect led to, so the Accept header is carried along.
  EXPECT_EQ(requests().back()["accept"], "application/octet-stream");
  EXPECT_EQ(download(u, offer_for(url("/nothing-here")), http_get).error(),
            "`Download request failed with status: 404 Not Found`");
  // A connection lost after the headers is a body error, while one that was never made, as below,
  // is a sending error.
  EXPECT_EQ(without_reason(download(u, offer_for(url("/cut")), http_get).error()), body_error(url("/cut")));
  EXPECT_EQ(without_reason(download(u, offer_for(refused("/pkg")), http_get).error()), sending(refused("/pkg")));
}

// The other tests mostly blank the cause; here its wording is compared.
TEST_F(Feed, DiagnosticsNameTheCause) {
  routes({{"/valid", {{"body", manifest("0.5.0").dump()}}}});
  const std::string port = std::to_string(refused_port_);
  const Result<std::optional<UpdateOffer>> r = check(updater({refused("/a")}), http_get);
  ASSERT_FALSE(r);
  // Checked in two parts because curl puts the elapsed time, which varies, between the port and
  // the reason.
  EXPECT_TRUE(r.error().starts_with("error sending request (Failed to connect to 127.0.0.1 port " + port)) << r.error();
  EXPECT_NE(r.error().find("Couldn't connect to server) for url (" + refused("/a") + ")"), std::string::npos)
      << r.error();
  // Reaches the same server under a name its certificate does not carry.
  const std::string by_name = "https://localhost:" + std::to_string(port_) + "/valid";
  EXPECT_EQ(check(updater({by_name}), http_get).error(),
            errors::http_client(
                "error sending request (SSL: no alternative certificate subject name matches target host name "
                "'localhost')",
                by_name));
}

TEST_F(Feed, HttpsOnly) {
  // Nothing listens on this port, so once plain http is allowed the request fails to connect,
  // which tells it apart from being refused for its scheme.
  const std::string to_http = "http://127.0.0.1:" + std::to_string(refused_port_) + "/plain.json";
  routes({{"/to-http", {{"status", 302}, {"location", to_http}}},
          {"/valid", {{"body", manifest("0.5.0").dump()}}}});
  // A redirect from the https endpoint to plain http is not followed.
  EXPECT_EQ(check(updater({url("/to-http")}), http_get).error(),
            errors::http_client("error sending request (redirected to a URL that is not https)", url("/to-http")));
  // A plain http download URL is refused before anything is sent.
  Updater u = updater({url("/valid")});
  UpdateOffer offer;
  offer.download_url = to_http;
  EXPECT_EQ(download(u, offer, http_get).error(),
            errors::http_client("error sending request (the URL is not https)", to_http));
  // With dangerousInsecureTransportProtocol both are followed (and find nothing listening).
  u.dangerous_insecure_transport_protocol = true;
  EXPECT_EQ(outcome(check(Updater(u), http_get)), "offer 0.5.0");
  u.endpoints = {url("/to-http")};
  // The error names the endpoint that was asked, not the address it redirected to.
  EXPECT_EQ(outcome(check(u, http_get)), sending(url("/to-http")));
  EXPECT_EQ(without_reason(download(u, offer, http_get).error()), sending(to_http));
  // Shows that the redirect was followed: the cause is now the failed connection and not the
  // scheme.
  EXPECT_NE(check(u, http_get).error().find("Couldn't connect to server"), std::string::npos);
}

TEST_F(Feed, BodiesAreBounded) {
  // The endless bodies would keep a client without a bound receiving forever. The announced ones
  // claim one byte more than the limit but carry almost nothing, so only the Content-Length header
  // can give them away.
  routes({{"/endless", {{"endless", true}}},
          {"/endless-404", {{"status", 404}, {"endless", true}}},
          {"/announced", {{"content_length", kManifestBodyLimit + 1}, {"body", "{}"}}},
          {"/announced-package", {{"content_length", kPackageBodyLimit + 1}, {"body", "x"}}},
          {"/at-the-limit", {{"body", std::string(1000, ' ') + manifest("0.5.0").dump()}}}});
  const std::string too_large = "request or response body error (" + body_too_large(kManifestBodyLimit) + ")";
  // While receiving, and by Content-Length before anything is received.
  EXPECT_EQ(check(updater({url("/endless")}), http_get).error(), errors::http_client(too_large, url("/endless")));
  EXPECT_EQ(check(updater({url("/announced")}), http_get).error(), errors::http_client(too_large, url("/announced")));
  // A failed status moves on to the next endpoint whatever its body.
  EXPECT_EQ(outcome(check(updater({url("/endless-404"), url("/at-the-limit")}), http_get)), "offer 0.5.0");

  UpdateOffer offer;
  offer.download_url = url("/announced-package");
  // A download is held to the package limit, not to the manifest limit used by the check.
  EXPECT_EQ(download(updater({url("/x")}), offer, http_get).error(),
            errors::http_client("request or response body error (" + body_too_large(kPackageBodyLimit) + ")",
                                url("/announced-package")));
  // The transport keeps to whatever bound a request names, in both ways.
  for (const char* path : {"/endless", "/at-the-limit"}) {
    HttpRequest request{url(path), "application/octet-stream"};
    // Both bodies exceed this: one never ends, the other is 1000 spaces followed by a manifest.
    // The status stays 200 because the headers had arrived before the body was given up.
    request.body_limit = 1000;
    const HttpResponse response = http_get(request);
    EXPECT_EQ(response.failure, HttpResponse::Failure::kBody) << path;
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.error, errors::http_client("request or response body error (response body larger than 1000 bytes)",
                                                  url(path)));
  }
  HttpRequest exact{url("/at-the-limit"), "application/json"};
  // The bound is inclusive: a body of exactly body_limit bytes is received whole.
  exact.body_limit = 1000 + manifest("0.5.0").dump().size();
  EXPECT_EQ(http_get(exact).body.size(), exact.body_limit);
}

TEST_F(Feed, CertificateChecks) {
  routes({{"/valid", {{"body", manifest("0.5.0").dump()}}}});
  const std::string by_name = "https://localhost:" + std::to_string(port_) + "/valid";
  // The certificate does not name localhost.
  EXPECT_EQ(outcome(check(updater({by_name}), http_get)), sending(by_name));
  // Lifts the host name check alone; the certificate still has to come from a trusted CA.
  Updater lax = updater({by_name});
  lax.dangerous_accept_invalid_hostnames = true;
  EXPECT_EQ(outcome(check(lax, http_get)), "offer 0.5.0");

  // Without the test CA the certificate is not trusted.
  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", dir_->c_str(), 1);  // holds no hashed CA links
  EXPECT_EQ(outcome(check(updater({url("/valid")}), http_get)), sending(url("/valid")));
  Updater any_cert = updater({url("/valid")});
  any_cert.dangerous_accept_invalid_certs = true;
  EXPECT_EQ(outcome(check(any_cert, http_get)), "offer 0.5.0");
  // Puts the suite's trust settings back for the tests that follow. The checks above are EXPECT
  // and not ASSERT, so this also runs after one of them fails.
  unsetenv("SSL_CERT_DIR");
  setenv("SSL_CERT_FILE", (*dir_ + "/ca.pem").c_str(), 1);
}

TEST_F(Feed, ProxyFromTheEnvironment) {
  routes({{"/desktop/latest.json", {{"body", manifest("0.5.0").dump()}}}});
  // A name that resolves nowhere: only the proxy can reach it.
  const std::string endpoint = "https://updates.corvellan.test:" + std::to_string(port_) + "/desktop/latest.json";
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port_);
  // Each variable is set alone and removed again, so each has to work without the others.
  for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
    setenv(variable, proxy.c_str(), 1);
    EXPECT_EQ(outcome(check(updater({endpoint}), http_get)), "offer 0.5.0") << variable;
    // The second entry matches the endpoint's host, so the proxy is bypassed and the name, which
    // does not resolve, makes the request fail.
    setenv("NO_PROXY", "example.org,updates.corvellan.test", 1);
    EXPECT_EQ(outcome(check(updater({endpoint}), http_get)), sending(endpoint)) << variable << " with NO_PROXY";
    unsetenv("NO_PROXY");
    unsetenv(variable);
  }
  // A certificate the client does not trust, behind the proxy: the cause is a failure to
  // send the request (the proxy's answer to CONNECT is no response of the server's).
  setenv("HTTPS_PROXY", proxy.c_str(), 1);
  // An empty CA file, so no certificate is trusted.
  setenv("SSL_CERT_FILE", "/dev/null", 1);
  EXPECT_EQ(outcome(check(updater({endpoint}), http_get)), sending(endpoint));
  setenv("SSL_CERT_FILE", (*dir_ + "/ca.pem").c_str(), 1);
  unsetenv("HTTPS_PROXY");
  // HTTP_PROXY is for http URLs only.
  setenv("HTTP_PROXY", proxy.c_str(), 1);
  // The endpoint is https, so the proxy is not used and the name cannot be resolved.
  EXPECT_EQ(outcome(check(updater({endpoint}), http_get)), sending(endpoint));
  unsetenv("HTTP_PROXY");
  // The proxy was given the host name itself, so the client did not have to resolve it.
  EXPECT_NE(read_file(*dir_ + "/proxy.log").find("CONNECT updates.corvellan.test:" + std::to_string(port_)),
            std::string::npos);

  // Stands in for getenv, with null for an unset name. The pointer leads into the map captured by
  // value, so it is valid only as long as the returned function object lives.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  };
  // The variable for the scheme wins over ALL_PROXY.
  EXPECT_EQ(proxy_from_environment("http", env({{"HTTP_PROXY", "http://a"}, {"ALL_PROXY", "http://b"}})), "http://a");
  EXPECT_EQ(proxy_from_environment("http", env({{"http_proxy", "http://c"}})), "http://c");
  // For https, HTTP_PROXY is passed over and the lower-case all_proxy is used.
  EXPECT_EQ(proxy_from_environment("https", env({{"HTTP_PROXY", "http://a"}, {"all_proxy", "http://b"}})), "http://b");
  // With nothing set the result is empty text, meaning no proxy.
  EXPECT_EQ(proxy_from_environment("https", env({})), "");
}

}  // namespace
}  // namespace corvellan::update
