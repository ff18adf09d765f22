// A core halted under a debugger stops virtual time, so the modem model's poll events stop too;
// the board's owner keeps the broker connection alive on the wall clock instead.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>

#include "devices/modem_mqtt.h"
#include "peers.h"

namespace {

using Clock = std::chrono::steady_clock;

// A client that connects with a 5 s keep-alive and then says nothing: the broker's verdict on
// silence, seen as the broker closing the socket.
int silent_client(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // MQTT 3.1.1 CONNECT, clean session, keep-alive 5 s, client "silent".
    const unsigned char connect_packet[] = {0x10, 18, 0, 4, 'M', 'Q', 'T', 'T', 4,   2,
                                            0,    5,  0, 6, 's', 'i', 'l', 'e', 'n', 't'};
    unsigned char connack[4] = {};
    if (send(fd, connect_packet, sizeof connect_packet, 0) != sizeof connect_packet ||
        recv(fd, connack, sizeof connack, MSG_WAITALL) != 4 || connack[0] != 0x20 ||
        connack[3] != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the broker has closed `fd` (waits up to `ms`).
bool closed_by_broker(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) {
        return false;
    }
    char b[16];
    return recv(fd, b, sizeof b, MSG_DONTWAIT) == 0;
}

TEST(HaltedBoard, KeepAliveHoldsTheBrokerConnectionAndKeepsWhatArrives) {
    if (!rig::have_program("mosquitto")) {
        GTEST_SKIP() << "mosquitto is not installed";
    }
    rig::Broker broker;
    ASSERT_TRUE(broker.start());
    // The shortest keep-alive the modem allows, 5 s, for both.
    sim::ModemMqtt kept;
    // The client sends a request and collects its answer by later looks.
    auto await = [&](const std::function<bool()>& done) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!done() && !kept.lost() && Clock::now() < until) {
            kept.wait(100);
        }
        return done();
    };
    ASSERT_TRUE(kept.start_connect("127.0.0.1", broker.port(), "kept", 5, "", ""));
    ASSERT_TRUE(await([&] { return kept.connack(); }));
    ASSERT_EQ(kept.connack_rc(), 0);
    ASSERT_TRUE(kept.start_subscribe("halted/cmd", 0));
    ASSERT_TRUE(await([&] { return kept.suback(); }));
    ASSERT_EQ(kept.granted(), 0);
    const int silent = silent_client(broker.port());
    ASSERT_GE(silent, 0);

    // The core stands: only keep_alive() services the modem's client, until the broker has
    // dropped the silent one (1.5 keep-alive periods at least).
    bool published = false;
    bool dropped = false;
    const auto start = Clock::now();
    while (!dropped && Clock::now() - start < std::chrono::seconds(60)) {
        kept.keep_alive();
        if (!published && Clock::now() - start > std::chrono::seconds(1)) {
            published = rig::publish("127.0.0.1", broker.port(), "halted/cmd", "{\"x\":1}");
        }
        dropped = closed_by_broker(silent, 20);
    }
    close(silent);
    ASSERT_TRUE(dropped) << "the broker never dropped a silent client";
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(7500));
    ASSERT_TRUE(published);
    EXPECT_TRUE(kept.connected());
    // What came while the core stood is there for the next poll.
    std::vector<sim::ModemMqtt::Message> got;
    kept.take_messages(got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "halted/cmd");
    EXPECT_EQ(got[0].payload, "{\"x\":1}");
    // And the connection is still the broker's: a message sent now arrives too.
    ASSERT_TRUE(rig::publish("127.0.0.1", broker.port(), "halted/cmd", "{\"x\":2}"));
    got.clear();
    bool alive = true;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (alive && got.empty() && Clock::now() < until) {
        kept.wait(500);
        kept.take_messages(got);
        alive = !kept.lost();
    }
    EXPECT_TRUE(alive);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "{\"x\":2}");
}

}  // namespace
