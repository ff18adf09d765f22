// The runner's faces of the control as a user meets them: lines typed on its standard input
// (a pipe), and its HTTP/JSON API with server-sent events, on the host build's core and (the
// image label) on the chip image run by the emulated core: the key press and the LED.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gateway_rig.h"
#include "peers.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 90s;  // wall clock, for a loaded machine

struct Http {
    long status = 0;
    std::string body;
};

size_t collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
}

// One request; `stream_ms` > 0 reads a stream for that long and returns what came.
Http request(const std::string& url, const std::string& post = {}, long stream_ms = 0,
             const std::vector<std::string>& headers = {}) {
    Http h;
    CURL* c = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& hd : headers) {
        list = curl_slist_append(list, hd.c_str());
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &h.body);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, stream_ms > 0 ? stream_ms : 60000L);
    if (!post.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.c_str());
    }
    curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &h.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return h;
}

// The runner with its standard input on a FIFO the test writes lines to.
class Runner {
  public:
    explicit Runner(std::vector<std::string> args) {
        char tmpl[] = "/tmp/gw-faces-XXXXXX";
        dir_ = mkdtemp(tmpl);
        fifo_ = dir_ + "/stdin";
        mkfifo(fifo_.c_str(), 0600);
        std::string cmd = "exec '" + std::string(GW_GATEWAY_SIM) + "'";
        for (const auto& a : args) {
            cmd += " '" + a + "'";
        }
        child.start({"/bin/sh", "-c", cmd + " < '" + fifo_ + "'"}, true);
        in_ = open(fifo_.c_str(), O_WRONLY);  // waits for the shell to open its end
    }
    ~Runner() {
        close_input();
        child.stop();
        unlink(fifo_.c_str());
        rmdir(dir_.c_str());
    }
    void type(const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void close_input() {
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
        }
    }
    // The first line from `from` on that holds `text`; empty when none came in time.
    std::string wait(const std::string& text, size_t from = 0) {
        auto l = child.wait_line(
            [&](const std::string& s) { return s.find(text) != std::string::npos; }, kLimit, from);
        return l ? *l : std::string();
    }
    size_t count() const { return child.lines().size(); }
    rig::Child child;

  private:
    std::string dir_, fifo_;
    int in_ = -1;
};

std::string page_url(Runner& r) {
    std::smatch m;
    const std::string line = r.wait("[web] the board's page: ");
    static const std::regex url(R"((http://[0-9.]+:[0-9]+/)(\?token=([0-9a-f]+))?)");
    if (!std::regex_search(line, m, url)) {
        return {};
    }
    return m[1];
}

std::vector<std::string> core_args() {
#ifdef GW_CONTROL_ON_CHIP
    return {"--elf", rig::default_elf_path()};
#else
    return {};
#endif
}

class Faces : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef GW_CONTROL_ON_CHIP
        if (!std::ifstream(rig::default_elf_path())) {
            GTEST_SKIP() << "no chip image at " << rig::default_elf_path() << " (make gd32)";
        }
#endif
        if (!rig::have_program("mosquitto")) {
            GTEST_SKIP() << "mosquitto is not installed";
        }
    }
};

// The same operations through the console and the API, with the same answers; the firmware's
// log line of the restart on standard output and in the event stream.
TEST_F(Faces, KeyAndLedThroughTheConsoleAndTheApi) {
    std::vector<std::string> args{"--fast", "--web", "0"};
    for (const auto& a : core_args()) {
        args.push_back(a);
    }
    Runner r(args);
    const std::string url = page_url(r);
    ASSERT_FALSE(url.empty()) << r.child.output();
#ifdef GW_CONTROL_ON_CHIP
    ASSERT_FALSE(r.wait("on the emulated Cortex-M3").empty()) << r.child.output();
#endif
    ASSERT_FALSE(r.wait("start-up complete").empty()) << r.child.output();

    // The LED: the console's answer, then the API's, each naming the level the pin has then.
    const std::regex led(R"(LED (on|off))");
    size_t from = r.count();
    r.type("led");
    const std::string console_led = r.wait("[console] LED ", from);
    EXPECT_TRUE(std::regex_search(console_led, led)) << console_led;
    const Http api_led = request(url + "api/led", "{}");
    EXPECT_EQ(api_led.status, 200);
    EXPECT_TRUE(std::regex_search(api_led.body, led)) << api_led.body;
    EXPECT_NE(api_led.body.find("\"data\":{\"led\":"), std::string::npos) << api_led.body;
    // The page's stream carries the LED's changes as the firmware makes them (once a second).
    const Http stream = request(url + "api/events", {}, 3000);
    EXPECT_NE(stream.body.find("\"kind\":\"pin\",\"name\":\"LED\",\"peripheral\":\"led\""),
              std::string::npos);

    // The key from the console: the reset one second after the press, the firmware's line.
    from = r.count();
    r.type("key click");
    EXPECT_FALSE(r.wait("[console] key pressed, released in 100 ms", from).empty());
    EXPECT_FALSE(r.wait("reset: software", from).empty()) << r.child.output();
    EXPECT_FALSE(
        r.wait("start-up after a software restart (key or firmware update)", from).empty());

    // ...and from the API, once more.
    from = r.count();
    const Http key = request(url + "api/key", R"({"action":"click"})");
    EXPECT_EQ(key.status, 200);
    EXPECT_NE(key.body.find("\"ok\":true"), std::string::npos) << key.body;
    EXPECT_FALSE(r.wait("reset: software", from).empty());
    const Http status = request(url + "api/status");
    EXPECT_NE(status.body.find("\"resets\":[{"), std::string::npos) << status.body;

    // A wrong line or request gets one clear answer; the run goes on.
    r.type("key sideways");
    EXPECT_FALSE(r.wait("[console] error: key: press, release, click or hold MS").empty());
    const Http bad = request(url + "api/launch", "{}");
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("unknown command 'launch'"), std::string::npos) << bad.body;
    EXPECT_EQ(request(url + "nothing-here").status, 404);

    // Standard input closed: the console is done, the API and the run are not.
    r.close_input();
    from = r.count();
    const Http after = request(url + "api/led", "{}");
    EXPECT_EQ(after.status, 200) << after.body;
    EXPECT_TRUE(r.child.running());
}

#ifndef GW_CONTROL_ON_CHIP

// Bound to another address, the API asks for the token the runner printed.
TEST_F(Faces, AnotherAddressNeedsTheToken) {
    // 127.0.0.2 is loopback too, and not the default address.
    Runner r({"--fast", "--web", "0", "--web-bind", "127.0.0.2"});
    const std::string line = r.wait("[web] the board's page: ");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        line, m, std::regex(R"((http://127\.0\.0\.2:[0-9]+/)\?token=([0-9a-f]{32}))")))
        << line;
    const std::string base = m[1], token = m[2];
    EXPECT_NE(line.find("the API needs this token"), std::string::npos);
    const Http no = request(base + "api/status");
    EXPECT_EQ(no.status, 403);
    EXPECT_NE(no.body.find("needs the token"), std::string::npos);
    EXPECT_EQ(request(base + "api/status?token=0123").status, 403);
    EXPECT_EQ(request(base + "api/status?token=" + token).status, 200);
    EXPECT_EQ(request(base + "api/status", {}, 0, {"X-Token: " + token}).status, 200);
    EXPECT_EQ(request(base + "api/events", {}, 500).status, 403);
    // The page itself is no secret; what it asks for is.
    EXPECT_EQ(request(base).status, 200);
}

// Options a user can get wrong.
TEST(FacesOptions, WrongWebOptionsAreRefused) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--web", "70000"}, "--web"},
        {{"--web", "8080", "--web-bind", "localhost"}, "--web-bind"},
    };
    for (const auto& c : cases) {
        rig::Child child;
        std::vector<std::string> argv{GW_GATEWAY_SIM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(child.start(argv, true));
        EXPECT_EQ(child.wait_exit(kLimit), 2) << child.output();
        EXPECT_NE(child.output().find(c.says), std::string::npos) << child.output();
    }
}

#endif

}  // namespace
