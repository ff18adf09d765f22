// The modem model's MQTT client: one libmosquitto client, driven without a thread of its own by
// the wait loop of the thread that made it (io/wait_loop.h), through libmosquitto's external-loop
// calls: its socket in the loop's poll set (mosquitto_loop_read when readable, mosquitto_loop_write
// while it has bytes to send), mosquitto_loop_misc once a second for the keep-alive. No select,
// so a socket numbered 1024 or above works.
//
// Whatever the loop's wait it is served in (a paced board's sleep, another model's hold), what
// the broker sends is read as it comes; on_event is called after each read that brought an
// answer, a message or a lost link. Nothing here waits for the broker longer than the wall-clock
// bound a caller passes: a request (CONNECT, SUBSCRIBE) is sent and its answer collected later,
// so that a broker that accepts TCP and then stays silent costs the caller only that bound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "io/wait_loop.h"

struct mosquitto;
struct mosquitto_message;

namespace sim {

class ModemMqtt {
  public:
    struct Message {
        std::string topic;
        std::string payload;
    };

    explicit ModemMqtt(WaitLoop& loop = WaitLoop::current());
    ~ModemMqtt();
    ModemMqtt(const ModemMqtt&) = delete;
    ModemMqtt& operator=(const ModemMqtt&) = delete;

    // Whether a TCP connection to host:port can be opened (then closed again).
    static bool probe(const std::string& host, uint16_t port, int wall_ms);

    // Starts the TCP connection and the CONNECT, without waiting; false when that failed at once.
    // The CONNACK (or the lost link) comes later: connack() and connack_rc(), lost().
    bool start_connect(const std::string& host, uint16_t port, const std::string& client_id,
                       int keepalive_s, const std::string& user, const std::string& password);
    bool connack() const { return connack_; }
    int connack_rc() const { return connack_rc_; }
    // Sends SUBSCRIBE; false when the link is down. The SUBACK is collected later: suback() and
    // granted().
    bool start_subscribe(const std::string& topic, int qos);
    bool suback() const { return suback_; }
    int granted() const { return granted_; }
    // Publishes at QoS 0 (with the retain flag when `retain`); what the socket does not take at
    // once leaves as the loop finds it writable, for which the call waits on the loop up to
    // `wall_ms`. False when the link is down.
    bool publish(const std::string& topic, const std::string& payload, int wall_ms,
                 bool retain = false);

    // Runs the loop until the broker's next answer, message or the lost link, up to `wall_ms`
    // (0: only what is there now). Returns whether anything happened since the last wait.
    bool wait(int wall_ms);
    // The broker's end of the connection has closed (FIN or reset received), whatever is still
    // to be read before it.
    bool peer_closed() const;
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
    // Called (from a loop callback) when something arrived: an answer, a message, a lost link.
    std::function<void()> on_event;

    // Drops the connection without a DISCONNECT packet, as a broken link would.
    void drop();
    // Sends DISCONNECT (when connected) and closes.
    void disconnect();
    // Closes without a word (the module gives up on a link).
    void close();

    // Number of times the client library was asked to read, write or keep alive.
    uint64_t loops() const { return loops_; }
    // The client's socket, -1 when none.
    int socket() const;

  private:
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void on_message(mosquitto*, void* self, const mosquitto_message* msg);
    void on_ready(short revents);
    void misc();
    // Keeps the poll set in step with the client: its socket, and write interest while it has
    // bytes to send; notes a failed call as a lost link.
    void sync(int rc);
    void notify(uint64_t before);
    void destroy();

    WaitLoop& loop_;
    WaitLoop::Id fd_id_ = 0;
    int fd_ = -1;
    short interest_ = 0;
    WaitLoop::Id misc_id_ = 0;
    int64_t next_misc_ns_ = WaitLoop::kNone;
    mosquitto* mosq_ = nullptr;
    bool connected_ = false;
    bool connack_ = false;
    int connack_rc_ = -1;
    bool lost_ = false;
    int sub_mid_ = -1;
    bool suback_ = false;
    int granted_ = -1;
    bool event_ = false;
    uint64_t events_ = 0;  // answers, messages and losses so far
    std::vector<Message> inbox_;
    uint64_t loops_ = 0;
};

}  // namespace sim
