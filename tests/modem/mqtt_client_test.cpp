// The modem model's MQTT client against a real mosquitto, on the thread's wait loop alone: with
// its socket numbered above 1024 (where select cannot go), it connects, subscribes, receives
// what it published, notices the broker going away, and tells its owner each time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "devices/modem_mqtt.h"
#include "io/wait_loop.h"
#include "peers.h"

namespace {

TEST(ModemMqttClient, WorksOnASocketAbove1024AndTellsItsOwner) {
    if (!rig::have_program("mosquitto")) {
        GTEST_SKIP() << "mosquitto is not installed";
    }
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < 1200) {
        GTEST_SKIP() << "the descriptor limit is " << lim.rlim_max;
    }
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 1200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    rig::Broker broker;
    ASSERT_TRUE(broker.start());
    // Descriptors up to 1100 taken, so that the client's socket comes above.
    std::vector<int> filler;
    const int devnull = open("/dev/null", O_RDONLY);
    for (int fd = devnull; fd >= 0 && fd < 1100; fd = dup(devnull)) {
        filler.push_back(fd);
    }

    sim::WaitLoop& loop = sim::WaitLoop::current();
    sim::ModemMqtt client(loop);
    int told = 0;
    client.on_event = [&] { ++told; };
    ASSERT_TRUE(client.start_connect("127.0.0.1", broker.port(), "loop-test", 60, "", ""));
    EXPECT_GE(client.socket(), 1024);
    const int64_t limit = sim::WaitLoop::now_ns() + 20'000'000'000;
    ASSERT_TRUE(loop.run_until([&] { return client.connack(); }, limit));
    EXPECT_EQ(client.connack_rc(), 0);
    EXPECT_GE(told, 1);
    ASSERT_TRUE(client.start_subscribe("loop/test", 0));
    ASSERT_TRUE(loop.run_until([&] { return client.suback(); }, limit));
    ASSERT_TRUE(client.publish("loop/test", "over the loop", 5000));
    ASSERT_TRUE(loop.run_until([&] { return client.has_messages(); }, limit));
    std::vector<sim::ModemMqtt::Message> got;
    client.take_messages(got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "over the loop");

    const int before = told;
    broker.stop();
    EXPECT_TRUE(loop.run_until([&] { return client.lost(); }, limit));
    EXPECT_GT(told, before);
    EXPECT_FALSE(client.connected());
    for (int fd : filler) {
        close(fd);
    }
}

}  // namespace
