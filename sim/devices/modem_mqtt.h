// The modem model's MQTT client: one libmosquitto client, driven without a thread of its own.
//
// Nothing here waits for the broker longer than the wall-clock bound a caller passes: a request
// (CONNECT, SUBSCRIBE) is sent and its answer collected by later calls of wait() or service(),
// so that a broker that accepts TCP and then stays silent costs the caller only that bound.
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

    // Opens the TCP connection and sends CONNECT; false when that failed. The CONNACK is
    // collected later: connack() and connack_rc().
    bool start_connect(const std::string& host, uint16_t port, const std::string& client_id,
                       int keepalive_s, const std::string& user, const std::string& password);
    bool connack() const { return connack_; }
    int connack_rc() const { return connack_rc_; }
    // Sends SUBSCRIBE; false when the link is down. The SUBACK is collected later: suback() and
    // granted().
    bool start_subscribe(const std::string& topic, int qos);
    bool suback() const { return suback_; }
    int granted() const { return granted_; }
    // Publishes at QoS 0 (with the retain flag when `retain`) and gives the bytes up to
    // `wall_ms` to leave; false when the link is down.
    bool publish(const std::string& topic, const std::string& payload, int wall_ms,
                 bool retain = false);

    // Reads what the broker sent, waiting up to `wall_ms` for something to arrive (0: only what
    // is there now). Returns whether anything happened: a message, an answer, a lost link.
    bool wait(int wall_ms);
    // Takes the messages received so far.
    void take_messages(std::vector<Message>& out);
    bool has_messages() const { return !inbox_.empty(); }
    // The link was lost (or refused) since it was opened.
    bool lost() const { return lost_; }
    bool active() const { return mosq_ != nullptr; }
    bool connected() const { return connected_; }
    // Services the connection on the wall clock (keep-alive pings, what the broker sends) and
    // keeps any message for the next look: for a board whose time stands still.
    void keep_alive();

    // Drops the connection without a DISCONNECT packet, as a broken link would.
    void drop();
    // Sends DISCONNECT (when connected) and closes.
    void disconnect();
    // Closes without a word (the module gives up on a link).
    void close();

    // Number of times the client library was asked to read or write (for the poll budget).
    uint64_t loops() const { return loops_; }

  private:
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void on_message(mosquitto*, void* self, const mosquitto_message* msg);
    bool loop_once(int wall_ms);
    void destroy();

    mosquitto* mosq_ = nullptr;
    bool connected_ = false;
    bool connack_ = false;
    int connack_rc_ = -1;
    bool lost_ = false;
    int sub_mid_ = -1;
    bool suback_ = false;
    int granted_ = -1;
    bool event_ = false;
    std::vector<Message> inbox_;
    uint64_t loops_ = 0;
};

}  // namespace sim
