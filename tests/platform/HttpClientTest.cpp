#include "platform/HttpClient.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/TestServer.h"

namespace tessaro::platform {
namespace {

TEST(EncodeUrlForTransport, EscapesOnlyWhatCannotStandInAUrl) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"http://h:1/p?time=2026-12-14 05:06:07&sign=AB",
         "http://h:1/p?time=2026-12-14%2005:06:07&sign=AB"},
        {"http://h/a%20b?x=1&y=a/b", "http://h/a%20b?x=1&y=a/b"},
        {"http://h/中", "http://h/%E4%B8%AD"},
        {"http://h/?q=\"<x>\"|{}", "http://h/?q=%22%3Cx%3E%22%7C%7B%7D"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeUrlForTransport(c.in), c.out);
    }
}

TEST(HttpSend, ReturnsStatusReasonHeadersAndBody) {
    testing::ScriptedServer server([](const httplib::Request& r, httplib::Response& res) {
        res.status = r.path == "/missing" ? 404 : 200;
        res.set_header("X-Echo", r.get_header_value("X-In"));
        res.set_content(r.method + ":" + r.body, "text/plain");
    });
    HttpRequest request;
    request.url = server.BaseUrl() + "/p";
    request.headers = {{"X-In", "v"}, {"Content-Type", "text/plain"}};
    request.body = std::string(100000, 'z');
    const HttpResponse response = HttpSend(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, "OK");
    EXPECT_EQ(response.Header("x-echo"), "v");
    EXPECT_EQ(response.body, "POST:" + request.body);

    request.url = server.BaseUrl() + "/missing";
    request.method = "GET";
    const HttpResponse missing = HttpSend(request);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.reason, "Not Found");
}

TEST(HttpSend, TransportFailuresThrowWithoutTheQuery) {
    HttpRequest request;
    request.url = "http://127.0.0.1:1/p?token=SECRET";
    try {
        HttpSend(request);
        FAIL() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
    request.url = "https://127.0.0.1:1/";
    EXPECT_THROW(HttpSend(request), HttpError);
}

TEST(HttpSend, HttpsRefusesAnUnverifiableCertificate) {
    const std::string dir = ::testing::TempDir();
    const std::string cert = dir + "/tessaro-test-cert.pem";
    const std::string key = dir + "/tessaro-test-key.pem";
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -keyout " +
        key + " -out " + cert + " 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    httplib::SSLServer server(cert.c_str(), key.c_str());
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("secret page", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    HttpRequest request;
    request.method = "GET";
    request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    try {
        HttpSend(request);
        ADD_FAILURE() << "a self-signed certificate was accepted";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
    server.stop();
    serving.join();
}

}  // namespace
}  // namespace tessaro::platform
