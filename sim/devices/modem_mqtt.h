// The modem model's MQTT client: one libmosquitto client, driven without a thread of its own,
// every call bounded by a wall-clock limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace sim {

class ModemMqtt {
  public:
    struct Message {
        std::string topic;
        std::string payload;
    };

    ModemMqtt();
    ~ModemMqtt();
    ModemMqtt(const ModemMqtt&) = delete;
    ModemMqtt& operator=(const ModemMqtt&) = delete;

    // Whether a TCP connection to host:port can be opened (then closed again).
    static bool probe(const std::string& host, uint16_t port, int wall_ms);

    // Connects and waits for the broker's CONNACK. Returns its code (0 accepted), or -1 when no
    // CONNACK came.
    int connect(const std::string& host, uint16_t port, const std::string& client_id,
                int keepalive_s, const std::string& user, const std::string& password, int wall_ms);
    // Subscribes and waits for the SUBACK; the granted QoS, or -1.
    int subscribe(const std::string& topic, int qos, int wall_ms);
    // Publishes at QoS 0 and waits until the bytes have left; false when the link is down.
    bool publish(const std::string& topic, const std::string& payload, int wall_ms);
    // Takes what the broker sent; waits up to `wall_ms` for a message or a lost link when none
    // is there yet. Returns false once the link is lost.
    bool poll(int wall_ms, std::vector<Message>& out);
    // Services the connection on the wall clock (keep-alive pings, what the broker sends) and
    // keeps any message for the next poll(): for a board whose time stands still.
    void keep_alive();
    // Drops the connection without a DISCONNECT packet, as a broken link would.
    void drop();
    // Sends DISCONNECT and closes.
    void disconnect();
    bool connected() const { return connected_; }

  private:
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void on_message(mosquitto*, void* self, const mosquitto_message* msg);
    bool loop_until(int wall_ms, const bool& done);
    void destroy();

    mosquitto* mosq_ = nullptr;
    bool connected_ = false;
    bool connack_ = false;
    int connack_rc_ = -1;
    bool lost_ = false;
    int sub_mid_ = -1;
    bool suback_ = false;
    int granted_ = -1;
    std::vector<Message> inbox_;
};

}  // namespace sim
