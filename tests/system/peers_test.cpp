// The runner's broker on a port of its own: a port looked up as free may be bound by another
// process (a test, a runner, a fleet beside this one) before mosquitto binds it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devices/modem_mqtt.h"
#include "io/wait_loop.h"
#include "peers.h"

namespace {

TEST(BrokerPeer, APortBoundElsewhereBeforeMosquittoIsLeftForAnother) {
    rig::Broker broker;
    const uint16_t looked_up = broker.port();
    ASSERT_NE(looked_up, 0);
    // Someone else's listener on it, which accepts connections and never speaks MQTT.
    const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(other, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(looked_up);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(other, 8), 0);

    ASSERT_TRUE(broker.start());
    EXPECT_NE(broker.port(), looked_up);
    // Its start looked at its own listener, not at the other one.
    EXPECT_LT(accept4(other, nullptr, nullptr, SOCK_CLOEXEC), 0);
    // And its port is the broker's: a client is accepted there.
    sim::WaitLoop& loop = sim::WaitLoop::current();
    sim::ModemMqtt client(loop);
    ASSERT_TRUE(client.start_connect("127.0.0.1", broker.port(), "gwpeers" + rig::random_hex64(),
                                     60, "", ""));
    EXPECT_TRUE(loop.run_until([&] { return client.connack() || client.lost(); },
                               sim::WaitLoop::now_ns() + 10'000'000'000));
    EXPECT_TRUE(client.connack());
    close(other);
}

}  // namespace
