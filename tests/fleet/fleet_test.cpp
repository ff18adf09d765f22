// The fleet: each gateway's document from the template, the deployment files against the options
// the runner reads, and a small fleet (a shard of it) against a real broker, seen by a cloud
// client: every gateway of the shard, and none other, sends telemetry under its own identity.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../case_dir.h"
#include "fleet.h"
#include "gateway_rig.h"
#include "peers.h"

namespace {

using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FleetDocument, EachGatewayGetsItsOwnIdentityWithinTheFirmwaresLengths) {
    const std::string tmpl = rig::serve_form(rig::example_document(), "127.0.0.1", 1883);
    const struct {
        uint64_t index;
        const char* device;
    } cases[] = {{0, "GW-EC800M-0000"},
                 {7, "GW-EC800M-0007"},
                 {12345, "GW-EC800M-12345"},
                 {4294967295ull, "GW-EC800M-4294967295"}};
    for (const auto& c : cases) {
        std::string why;
        const std::string doc = fleet::document_for(tmpl, c.index, &why);
        ASSERT_FALSE(doc.empty()) << why;
        rig::HostJson j(doc);
        EXPECT_EQ(j.text("deviceId"), c.device);
        EXPECT_EQ(j.text("commandTopic"), std::string("iot/transmit/") + c.device + "/command");
        EXPECT_EQ(j.text("messageTopic"), std::string("iot/transmit/") + c.device + "/message");
        // Everything else as the template has it.
        EXPECT_EQ(j.text("mqttIp"), rig::HostJson(tmpl).text("mqttIp"));
    }
    // A topic that would not fit the gateway is refused, with the reason.
    std::string tmpl_long = tmpl;
    const std::string topic = "iot/transmit/GW-EC800M-0001/message";
    tmpl_long.replace(tmpl_long.find(topic), topic.size(),
                      "a/very/long/prefix/of/topics/GW-EC800M-0001/message");
    std::string why;
    EXPECT_TRUE(fleet::document_for(tmpl_long, 123456, &why).empty());
    EXPECT_NE(why.find("messageTopic"), std::string::npos) << why;
    EXPECT_TRUE(fleet::document_for("[1,2]", 0, &why).empty());
}

// The options a deployment file passes, from its argument list ("--name" tokens).
std::set<std::string> options_in(const std::string& text) {
    std::set<std::string> out;
    const std::regex option("(^|[\\s\"])(--[a-z][a-z0-9-]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
         it != std::sregex_iterator(); ++it) {
        out.insert((*it)[2]);
    }
    return out;
}

TEST(FleetDeploy, ManifestsPassOnlyOptionsTheRunnerReadsAndOneShardPerIndex) {
    rig::Child help;
    ASSERT_TRUE(help.start({GW_GATEWAY_SIM, "--fleet", "1", "--help"}, true));
    ASSERT_EQ(help.wait_exit(30s), 0);
    const std::string accepted = help.output();

    const std::string job = read_file(GW_SOURCE_DIR "/deploy/fleet-job.yaml");
    const std::string slurm = read_file(GW_SOURCE_DIR "/deploy/fleet-array.sbatch");
    ASSERT_FALSE(job.empty());
    ASSERT_FALSE(slurm.empty());
    // The Job's own fields and the Slurm directives are not the runner's.
    std::string slurm_args = slurm.substr(slurm.find("exec gateway-sim"));
    for (const auto& [file, args] : {std::pair{"fleet-job.yaml", job.substr(job.find("args:"))},
                                     std::pair{"fleet-array.sbatch", slurm_args}}) {
        const auto options = options_in(args);
        EXPECT_TRUE(options.count("--fleet") && options.count("--shard")) << file;
        for (const auto& opt : options) {
            EXPECT_NE(accepted.find(opt), std::string::npos)
                << file << " passes " << opt << ", which the runner does not read";
        }
    }
    // The index the scheduler hands out is the shard, and there are as many as shards.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(job, m, std::regex("completions: (\\d+)")));
    const std::string completions = m[1];
    EXPECT_NE(job.find("completionMode: Indexed"), std::string::npos);
    EXPECT_NE(job.find("\"$(JOB_COMPLETION_INDEX)/" + completions + "\""), std::string::npos);
    ASSERT_TRUE(std::regex_search(slurm, m, std::regex("#SBATCH --array=0-(\\d+)")));
    const int tasks = std::stoi(m[1]) + 1;
    EXPECT_NE(slurm.find("${SLURM_ARRAY_TASK_ID}/" + std::to_string(tasks)), std::string::npos);
}

// A shard of a fleet against one broker: gateways 1 and 3 of 4 (shard 1 of 2), started at one
// per second, each on a thread of its own, with a command a second to one of them at random. A
// subscriber on every gateway's topic sees telemetry from exactly those two, each under its own
// identity; the report counts them up and started in the ramp's order.
// More shards than gateways: the shards past the fleet have nothing to run and say so.
TEST(FleetRun, AShardPastTheFleetRunsNothingAndSucceeds) {
    rig::Child run;
    ASSERT_TRUE(run.start(
        {GW_GATEWAY_SIM, "--fleet", "2", "--shard", "3/4", "--commands", "1", "--duration", "5"},
        true));
    ASSERT_EQ(run.wait_exit(60s), 0) << run.output();
    EXPECT_NE(run.output().find("shard 3/4 of a fleet of 2 holds no gateway"), std::string::npos)
        << run.output();
}

TEST(FleetRun, AShardsGatewaysStartOnTheRampAndEachSendsItsOwnTelemetry) {
    if (!rig::have_program("mosquitto") || !rig::have_program("mosquitto_sub")) {
        GTEST_SKIP() << "mosquitto is not installed";
    }
    rig::Broker broker;
    ASSERT_TRUE(broker.start());
    rig::Subscriber sub("127.0.0.1", broker.port(), "iot/transmit/+/message");
    ASSERT_TRUE(sub.ok());
    char dir[] = "/tmp/gw-fleet-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string json = std::string(dir) + "/fleet.json";
    rig::Child run;
    ASSERT_TRUE(run.start({GW_GATEWAY_SIM,
                           "--fleet",
                           "4",
                           "--shard",
                           "1/2",
                           "--ramp",
                           "1",
                           "--threads",
                           "2",
                           "--commands",
                           "1",
                           "--broker",
                           "127.0.0.1:" + std::to_string(broker.port()),
                           "--interval",
                           "2000",
                           "--duration",
                           "35",
                           "--progress",
                           "5",
                           "--json",
                           json},
                          true));
    ASSERT_EQ(run.wait_exit(120s), 0) << run.output();

    // mosquitto_sub -v: "topic payload"; each message on its own gateway's topic.
    std::map<std::string, int> by_device;
    for (const auto& line : sub.child().lines()) {
        const size_t space = line.find(' ');
        if (line.rfind("iot/transmit/", 0) != 0 || space == std::string::npos) {
            continue;
        }
        rig::HostJson j(line.substr(space + 1));
        if (!j.text("action").empty()) {
            continue;  // a command's reply (its deviceId is the field device's)
        }
        const std::string device = j.text("deviceId");
        EXPECT_EQ(line.substr(0, space), "iot/transmit/" + device + "/message");
        by_device[device]++;
    }
    EXPECT_EQ(by_device.size(), 2u) << run.output();
    EXPECT_GE(by_device["GW-EC800M-0001"], 2);
    EXPECT_GE(by_device["GW-EC800M-0003"], 2);

    rig::HostJson report(read_file(json));
    ASSERT_TRUE(report) << read_file(json);
    EXPECT_EQ(report.number("gateways"), 2);
    EXPECT_EQ(report.number("threads"), 2);
    EXPECT_EQ(report.number("started"), 2);
    EXPECT_EQ(report.number("up"), 2);
    EXPECT_EQ(report.number("resets"), 0);
    EXPECT_GE(report.number("telemetry"), 4);
    // Every command to a gateway that was up was answered, with its own message identifier.
    EXPECT_GE(report.number("commands"), 3) << run.output();
    EXPECT_EQ(report.number("answered"), report.number("commands"));
    EXPECT_EQ(report.number("unanswered"), 0);
    cJSON* starts = cJSON_GetObjectItemCaseSensitive(report.get(), "start_s");
    ASSERT_EQ(cJSON_GetArraySize(starts), 2);
    // The ramp: the k-th gateway of the shard starts no earlier than k seconds in.
    for (int k = 0; k < 2; ++k) {
        EXPECT_GE(cJSON_GetArrayItem(starts, k)->valuedouble, k * 1.0 - 0.01) << k;
    }
    std::remove(json.c_str());
    rmdir(dir);
}

// The broker restarted under a few gateways: each restarts for the lost link and comes back, at
// a moment of its own (its chip's wait before it connects), and the report shows when; the
// commands go on once they are back.
TEST(FleetRun, GatewaysComeBackSpreadAfterTheBrokerRestarts) {
    if (!rig::have_program("mosquitto")) {
        GTEST_SKIP() << "mosquitto is not installed";
    }
    rig::Broker broker;
    ASSERT_TRUE(broker.start());
    char dir[] = "/tmp/gw-fleet-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string json = std::string(dir) + "/fleet.json";
    rig::Child run;
    ASSERT_TRUE(
        run.start({GW_GATEWAY_SIM, "--fleet", "3", "--ramp", "10", "--threads", "1", "--broker",
                   "127.0.0.1:" + std::to_string(broker.port()), "--interval", "5000", "--commands",
                   "1", "--duration", "55", "--progress", "1", "--json", json},
                  true));
    ASSERT_TRUE(run.wait_output("up 3,", 60s)) << run.output();
    broker.stop();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(broker.start());
    ASSERT_EQ(run.wait_exit(150s), 0) << run.output();
    EXPECT_NE(run.output().find("back after losing the broker: 3"), std::string::npos)
        << run.output();

    rig::HostJson report(read_file(json));
    ASSERT_TRUE(report) << read_file(json);
    EXPECT_EQ(report.number("up"), 3) << run.output();
    EXPECT_EQ(report.number("resets"), 3);
    ASSERT_EQ(report.number("returns"), 3);
    cJSON* at = cJSON_GetObjectItemCaseSensitive(report.get(), "return_at_s");
    ASSERT_EQ(cJSON_GetArraySize(at), 3);
    // All lost the broker in the same moment and restarted alike; they came back apart, within
    // the chips' waits (and the fleet's lag).
    std::vector<double> t;
    for (int k = 0; k < 3; ++k) {
        t.push_back(cJSON_GetArrayItem(at, k)->valuedouble);
    }
    for (int k = 1; k < 3; ++k) {
        EXPECT_GT(t[k] - t[k - 1], 0.2) << run.output();
    }
    EXPECT_LT(t[2] - t[0], 2.048 + 1.0) << run.output();
    EXPECT_LE(report.number("return_busiest_second"), 2);
    // The commands' own client came back too: every command after it was answered.
    EXPECT_EQ(report.number("commands_rejoined"), 1) << run.output();
    EXPECT_GE(report.number("answered"), 5) << run.output();
    EXPECT_EQ(report.number("unanswered"), 0) << run.output();
    std::remove(json.c_str());
    rmdir(dir);
}

// Two shards of one fleet on one broker, each runner in a pid namespace of its own, so that both
// are pid 1 as in two pods of the Job: each commands' client keeps its own session (the broker
// takes none over, MQTT 3.1.1 3.1.4) and each shard's commands are all answered.
TEST(FleetRun, ShardsWithTheSameProcessIdKeepTheirOwnSessionsOnOneBroker) {
    if (!rig::have_program("mosquitto")) {
        GTEST_SKIP() << "mosquitto is not installed";
    }
    // unshare(1) needs root for a pid namespace (CI runs as root).
    const std::vector<std::string> own_pids = {"unshare", "--pid", "--mount-proc", "--kill-child"};
    {
        rig::Child probe;
        std::vector<std::string> argv = own_pids;
        argv.insert(argv.end(), {"sh", "-c", "echo pid $$"});
        if (geteuid() != 0 || !rig::have_program("unshare") || !probe.start(argv, true) ||
            probe.wait_exit(30s) != 0 || probe.output().find("pid 1\n") == std::string::npos) {
            GTEST_SKIP() << "no pid namespace of its own for each runner (this needs root and "
                            "unshare(1), as CI has): "
                         << probe.output();
        }
    }
    rig::Broker broker;
    ASSERT_TRUE(broker.start());
    const gwtest::CaseDir dir("gw-fleet-");
    ASSERT_TRUE(dir.ok());
    rig::Child runs[2];
    std::string json[2];
    for (int k = 0; k < 2; ++k) {
        json[k] = dir.file("shard" + std::to_string(k) + ".json");
        std::vector<std::string> argv = own_pids;
        argv.insert(argv.end(), {GW_GATEWAY_SIM, "--fleet", "2", "--shard",
                                 std::to_string(k) + "/2", "--threads", "1", "--commands", "2",
                                 "--broker", "127.0.0.1:" + std::to_string(broker.port()),
                                 "--interval", "5000", "--duration", "45", "--json", json[k]});
        ASSERT_TRUE(runs[k].start(argv, true));
    }
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(runs[k].wait_exit(150s), 0) << runs[k].output();
    }
    // mosquitto logs each connection, and "Client <id> already connected, closing old
    // connection." for a takeover.
    std::map<std::string, int> commanders;  // connections by client id
    std::string takeovers;
    size_t taken = 0;
    for (const auto& line : broker.log()) {
        const size_t as = line.find(" as gwfleet");
        if (line.find("New client connected") != std::string::npos && as != std::string::npos) {
            ++commanders[line.substr(as + 4, line.find(' ', as + 4) - as - 4)];
        }
        if (line.find("already connected") != std::string::npos && taken++ < 3) {
            takeovers += line + "\n";
        }
    }
    for (int k = 0; k < 2; ++k) {
        rig::HostJson report(read_file(json[k]));
        ASSERT_TRUE(report) << read_file(json[k]);
        EXPECT_EQ(report.number("up"), 1) << runs[k].output();
        EXPECT_GE(report.number("commands"), 10) << runs[k].output();
        EXPECT_EQ(report.number("answered"), report.number("commands")) << runs[k].output();
        EXPECT_EQ(report.number("unanswered"), 0) << runs[k].output();
        EXPECT_EQ(report.number("lost_with_broker"), 0) << runs[k].output();
        EXPECT_EQ(report.number("commands_rejoined"), 0) << runs[k].output();
    }
    EXPECT_EQ(taken, 0u) << takeovers;
    // One connection each, under identities of their own.
    EXPECT_EQ(commanders.size(), 2u);
    for (const auto& [id, connections] : commanders) {
        EXPECT_EQ(connections, 1) << id;
    }
}

}  // namespace
